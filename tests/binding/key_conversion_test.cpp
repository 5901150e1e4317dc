// Both ways of reading a key out of a Python int, in an embedded interpreter:
// the export path the interpreter's own layout selects, and the native-bytes
// path every other layout takes.
#include "key_conversion.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zedozuzev {
namespace {

class Interpreter : public ::testing::Environment {
public:
    void SetUp() override { Py_InitializeEx(0); }
    void TearDown() override { Py_FinalizeEx(); }
};

const auto* const interpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

PyObject* evaluate(const char* expression) {
    PyObject* globals = PyDict_New();
    PyObject* result = PyRun_String(expression, Py_eval_input, globals, globals);
    Py_DECREF(globals);
    return result;
}

__extension__ using KeyInteger = unsigned __int128;

KeyInteger key_from_hex(const std::string& hex) {
    KeyInteger key = 0;
    for (char digit : hex) {
        key = (key << 4) | static_cast<KeyInteger>(std::stoi(std::string(1, digit), nullptr, 16));
    }
    return key;
}

// Converts `expression` along `path`; the key read back as an integer, or the
// exception's type name and message on failure.
struct Outcome {
    bool ok;
    KeyInteger key;
    std::string error;
};

Outcome convert(const char* expression, KeyReadPath path) {
    PyObject* value = evaluate(expression);
    EXPECT_NE(value, nullptr) << expression;
    Outcome outcome{false, 0, {}};
    veilmark::Key key;
    // A refused conversion must not leave a partial key behind.
    key.bytes()[0] = 0x5A;
    outcome.ok = convert_key(value, path, key);
    for (const std::uint8_t byte : key.bytes()) {
        outcome.key = (outcome.key << 8) | byte;
    }
    if (!outcome.ok) {
        EXPECT_TRUE(outcome.key == 0) << expression;
    }
    Py_DECREF(value);
    if (!outcome.ok) {
        PyObject* raised = PyErr_GetRaisedException();
        PyObject* text = PyObject_Str(raised);
        outcome.error = std::string(Py_TYPE(raised)->tp_name) + ": " + PyUnicode_AsUTF8(text);
        Py_DECREF(text);
        Py_DECREF(raised);
    }
    return outcome;
}

TEST(KeyConversion, InterpreterLayoutTakesTheExportPath) {
    EXPECT_EQ(native_key_read_path(), KeyReadPath::Export);
}

class KeyConversionPaths : public ::testing::TestWithParam<KeyReadPath> {};

TEST_P(KeyConversionPaths, AcceptsTheWholeRange) {
    const struct {
        const char* expression;
        const char* hex;
    } cases[] = {
        {"0", "0"},
        {"True", "1"},
        {"2**30 - 1", "3fffffff"},
        {"2**30", "40000000"},
        {"2**63", "8000000000000000"},
        {"2**64 + 5", "10000000000000005"},
        {"2**120 + 2**90 + 7", "1000000040000000000000000000007"},
        {"2**128 - 1", "ffffffffffffffffffffffffffffffff"},
        {"0x0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = convert(c.expression, GetParam());
        ASSERT_TRUE(outcome.ok) << c.expression << ": " << outcome.error;
        EXPECT_TRUE(outcome.key == key_from_hex(c.hex)) << c.expression;
    }
}

TEST_P(KeyConversionPaths, RefusesValuesOfMoreThan128Bits) {
    for (const char* expression : {"2**128", "2**128 + 1", "2**150", "10**100"}) {
        const Outcome outcome = convert(expression, GetParam());
        EXPECT_FALSE(outcome.ok) << expression;
        EXPECT_EQ(outcome.error, "OverflowError: Python int larger than 128 bits") << expression;
    }
}

TEST_P(KeyConversionPaths, RefusesNegativeValues) {
    for (const char* expression : {"-1", "-(2**64)", "-(2**200)"}) {
        const Outcome outcome = convert(expression, GetParam());
        EXPECT_FALSE(outcome.ok) << expression;
        if (GetParam() == KeyReadPath::Export) {
            EXPECT_EQ(outcome.error, "ValueError: can't convert negative int to unsigned");
        } else {
            // The interpreter's own refusal, passed on unchanged.
            EXPECT_TRUE(outcome.error.starts_with("ValueError: ")) << outcome.error;
        }
    }
}

TEST_P(KeyConversionPaths, UsesIndexAndRefusesOtherNumbers) {
    const Outcome indexed = convert("type('I', (), {'__index__': lambda self: 42})()", GetParam());
    ASSERT_TRUE(indexed.ok) << indexed.error;
    EXPECT_TRUE(indexed.key == 42);
    for (const char* expression : {"1.0", "'1'", "None"}) {
        const Outcome outcome = convert(expression, GetParam());
        EXPECT_FALSE(outcome.ok) << expression;
        EXPECT_TRUE(outcome.error.starts_with("TypeError: ")) << outcome.error;
    }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, KeyConversionPaths,
                         ::testing::Values(KeyReadPath::Export, KeyReadPath::NativeBytes),
                         [](const ::testing::TestParamInfo<KeyReadPath>& param) {
                             return param.param == KeyReadPath::Export ? "Export" : "NativeBytes";
                         });

}  // namespace
}  // namespace zedozuzev
