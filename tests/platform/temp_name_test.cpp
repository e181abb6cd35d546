// Tests of the temporary file's name: fixed for each file, short enough, and never cut inside a character.
#include <gtest/gtest.h>

#include <string>

#include "platform/replace_file.h"

namespace {

// True when text is whole UTF-8 characters: no sequence cut short.
bool whole_characters(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

TEST(TempName, short_name_is_kept_whole_between_dot_and_suffix) {
    EXPECT_EQ(platform::temp_name_for("a.package"), ".a.package.compressify.tmp");
    EXPECT_EQ(platform::temp_name_for("café 日本.package"), ".café 日本.package.compressify.tmp");
}

TEST(TempName, long_name_is_cut_to_fit_but_never_inside_a_character) {
    const std::string suffix = ".compressify.tmp";
    // Characters of one to four bytes, with the 200-byte mark falling at
    // every position inside one of them.
    for (const std::string unit : {"a", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80"}) {
        for (std::size_t lead = 0; lead < 4; ++lead) {
            std::string name(lead, 'x');
            while (name.size() < 300) name += unit;
            name += ".package";
            const std::string temp = platform::temp_name_for(name);
            SCOPED_TRACE(temp);
            ASSERT_TRUE(temp.starts_with('.') && temp.ends_with(suffix));
            const std::string part = temp.substr(1, temp.size() - 1 - suffix.size());
            EXPECT_LE(part.size(), 200u);
            EXPECT_GT(part.size(), 196u);
            EXPECT_TRUE(name.starts_with(part));
            EXPECT_TRUE(whole_characters(part));
        }
    }
}

}  // namespace
