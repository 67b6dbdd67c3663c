/*
 * Tests how CefArgumentEncoder turns scalars, text, records and vectors into CEF list values, how
 * reply messages are laid out, and how process type and Accept-Language are derived. Records
 * expose their fields through ForEachField, which the encoder walks in call order to build
 * dictionaries keyed by field name.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "overlay_protocol/cef_argument_encoder.h"
#include "overlay_protocol/page_replies.h"
#include "overlay_protocol/process_setup.h"

namespace QOZ {
namespace {

using namespace KestroPlatform;

// A nested record: the order of its ForEachField calls becomes the order of its keys, and the
// 16-bit field comes back as an int.
struct Inner {
    std::string name = "pad";
    uint16_t vendorId = 0x045e;
    template <typename F>
    void ForEachField(F&& f) const {
        f("name", name);
        f("vendorId", vendorId);
    }
};

// Defaults to a null label and empty vectors, so the first encode checks the null and empty cases;
// the null entry in `words` checks the same case inside a list.
struct Outer {
    const char* label = nullptr;
    std::vector<Inner> pads;
    std::vector<const char*> words;
    template <typename F>
    void ForEachField(F&& f) const {
        f("label", label);
        f("pads", pads);
        f("words", words);
    }
};

TEST(ArgumentEncoder, ScalarsKeepTheirThirtyTwoBitsAndTextItsBytes) {
    auto list = CefListValue::Create();
    const std::string embedded("a\0b", 3);
    // uint32 max keeps its bits and reads back as -1. 4294967301 is 2^32+5, so only 5 survives the
    // 32 bits. A float 0.1 widened to double is 0.10000000149011612. A std::string keeps its
    // embedded NUL. A null const char* becomes an empty string that is still of string type. The
    // literal "x\0y" stops at its first NUL.
    CefArgumentEncoder::EncodeArguments(*list, uint8_t{255}, uint32_t{4294967295u}, uint64_t{4294967301ull}, 0.1f,
                                         true, embedded, static_cast<const char*>(nullptr), "x\0y");
    EXPECT_EQ(list->GetInt(0), 255);
    EXPECT_EQ(list->GetInt(1), -1);
    EXPECT_EQ(list->GetInt(2), 5);
    EXPECT_EQ(list->GetDouble(3), 0.10000000149011612);
    EXPECT_TRUE(list->GetBool(4));
    EXPECT_EQ(list->GetString(5), embedded);
    EXPECT_EQ(list->GetType(6), VTYPE_STRING);
    EXPECT_EQ(list->GetString(6), "");
    EXPECT_EQ(list->GetString(7), "x");
}

TEST(ArgumentEncoder, RecordsBecomeKeyedDictionariesAndEmptyVectorsStayPresent) {
    auto list = CefListValue::Create();
    Outer outer;
    CefArgumentEncoder::EncodeArguments(*list, outer);
    auto dictionary = list->GetDictionary(0);
    ASSERT_TRUE(dictionary);
    // Keys follow ForEachField order. The null label reads as "", and an empty vector is still
    // present as a list of size 0.
    EXPECT_EQ(dictionary->GetKeys(), (std::vector<CefString>{"label", "pads", "words"}));
    EXPECT_EQ(dictionary->GetString("label"), "");
    EXPECT_EQ(dictionary->GetList("pads")->GetSize(), 0u);

    // Encoding again into the same list writes slot 0 again, which is why the expectations below
    // read index 0.
    outer.pads = {Inner{}, Inner{"b", 7}};
    outer.words = {"one", nullptr};
    CefArgumentEncoder::EncodeArguments(*list, outer);
    dictionary = list->GetDictionary(0);
    const auto pads = dictionary->GetList("pads");
    ASSERT_EQ(pads->GetSize(), 2u);
    EXPECT_EQ(pads->GetDictionary(1)->GetString("name"), "b");
    EXPECT_EQ(pads->GetDictionary(0)->GetInt("vendorId"), 0x045e);
    EXPECT_EQ(dictionary->GetList("words")->GetString(1), "");
}

TEST(PageReplies, CompletionCarriesNullOrTheErrorName) {
    struct Case {
        int32_t code;
        CefValueType type;
        const char* text;
    };
    // Named codes give their names; -5 has none and gives "Error -5". Code 0 gives null, and
    // reading a null slot as a string yields "".
    const Case cases[] = {
        {0, VTYPE_NULL, ""},
        {-1891, VTYPE_STRING, "WINDOW_NOT_FOUND"},
        {-1929, VTYPE_STRING, "CALL_REJECTED"},
        {-5, VTYPE_STRING, "Error -5"},
    };
    for (const auto& c : cases) {
        const auto message = BuildCmdCompletedMessage(12, c.code);
        EXPECT_EQ(message->GetName(), "onCmdCompleted");
        const auto list = message->GetArgumentList();
        EXPECT_EQ(list->GetSize(), 2u);
        EXPECT_EQ(list->GetInt(0), 12);
        EXPECT_EQ(list->GetType(1), c.type);
        EXPECT_EQ(list->GetString(1), c.text);
    }
    // The id is passed through as is, even when negative.
    const auto unregistered = BuildCbUnregisteredMessage(-3);
    EXPECT_EQ(unregistered->GetName(), "onCbUnregistered");
    EXPECT_EQ(unregistered->GetArgumentList()->GetSize(), 1u);
    EXPECT_EQ(unregistered->GetArgumentList()->GetInt(0), -3);
}

TEST(ProcessSetup, ProcessTypeAndAcceptLanguage) {
    struct Case {
        std::vector<const char*> argv;
        CefProcessType type;
    };
    // "Renderer" shows case folding. "--type=" and a bare "--type" give other because the switch
    // is present. After "--", "--type=renderer" is no longer a switch, so the result is browser.
    const Case cases[] = {
        {{"helper"}, CefProcessType::browser},
        {{"helper", "--type=Renderer"}, CefProcessType::renderer},
        {{"helper", "--type=zygote"}, CefProcessType::zygote},
        {{"helper", "--type="}, CefProcessType::other},
        {{"helper", "--type"}, CefProcessType::other},
        {{"helper", "--type=gpu-process"}, CefProcessType::other},
        {{"helper", "--", "--type=renderer"}, CefProcessType::browser},
    };
    for (const auto& c : cases) {
        const auto line = CefCommandLine::FromArgv(static_cast<int>(c.argv.size()), c.argv.data());
        EXPECT_EQ(GetCefProcessType(line), c.type) << c.argv.back();
    }
    EXPECT_EQ(BuildAcceptLanguageList("fr_FR"), "fr-FR,fr");
    EXPECT_EQ(BuildAcceptLanguageList("pt-BR"), "pt-BR,pt");
    EXPECT_EQ(BuildAcceptLanguageList("de"), "de");
    EXPECT_EQ(BuildAcceptLanguageList(""), "");
}

}  // namespace
}  // namespace QOZ
