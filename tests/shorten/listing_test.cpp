// Listings: which lines count as entries in each form, where the cut falls, and the `ls -l` columns.

#include "shorten/listing.hpp"

#include <gtest/gtest.h>

#include <string>

#include "shorten/shorten.hpp"

namespace varnhold::shorten::detail {
namespace {

struct ColumnCase {
  const char* line;
  const char* sizes_no_dates;  // the default limits
  const char* neither;
};

// Each line against the default limits, and with sizes dropped too; both kept gives the line back.
TEST(LongListColumns, DropsSizeAndDateColumnsAndKeepsTheRest) {
  const ColumnCase cases[] = {
      {"-rw-r--r--  1 root root  1234 Jan  5 12:00 hosts", "-rw-r--r--  1 root root  1234 hosts",
       "-rw-r--r--  1 root root hosts"},
      {"lrwxrwxrwx  1 root root    21 Mar 10  2023 my file -> /x y",
       "lrwxrwxrwx  1 root root    21 my file -> /x y", "lrwxrwxrwx  1 root root my file -> /x y"},
      {"crw-rw-rw-  1 root root 1, 3 Jan  5 12:00 null", "crw-rw-rw-  1 root root 1, 3 null",
       "crw-rw-rw-  1 root root null"},
      {"-rw-r--r-- 1 me me 10 2024-01-31 12:00 a.txt", "-rw-r--r-- 1 me me 10 a.txt",
       "-rw-r--r-- 1 me me a.txt"},
      {"-rw-r--r-- 1 me me 10 2024-01-31 12:00:00.123456789 +0100 a.txt", "-rw-r--r-- 1 me me 10 a.txt",
       "-rw-r--r-- 1 me me a.txt"},
      {"drwxr-xr-x. 2 me me 4.0K 01-31 12:00 dir", "drwxr-xr-x. 2 me me 4.0K dir", "drwxr-xr-x. 2 me me dir"},
      {"-rw-r--r-- 1 me 10 Jan  5 12:00 no group", "-rw-r--r-- 1 me 10 no group", "-rw-r--r-- 1 me no group"},
      {"-rw-r--r-- 1 1000 1000 10 Jan  5 12:00 Feb 6 12:00 x", "-rw-r--r-- 1 1000 1000 10 Feb 6 12:00 x",
       "-rw-r--r-- 1 1000 1000 Feb 6 12:00 x"},
  };
  for (const ColumnCase& c : cases) {
    const std::string line = std::string(c.line) + "\n";
    ASSERT_EQ(detect_listing(line), ListingForm::LongList) << c.line;
    EXPECT_EQ(shorten_listing(line, ListingForm::LongList, Limits{}), std::string(c.sizes_no_dates) + "\n");
    EXPECT_EQ(shorten_listing(line, ListingForm::LongList, Limits{.include_file_sizes = false}),
              std::string(c.neither) + "\n");
    EXPECT_EQ(shorten_listing(line, ListingForm::LongList, Limits{.include_timestamps = true}), line);
  }
}

TEST(LongListColumns, LinesThatOnlyResembleLsAreNotListings) {
  for (const char* text :
       {"drwxr-xr-x 2 root root\n", "-rw-r--r-- x root root 10 Jan  5 12:00 a\n",
        "-rw-r--r-- 1 root root 10 Jan  5 12:00\n", "-rw-r--r-- 1 root root 10 Jan 5 a b\n",
        "drwxr-xr-x 2 root root 4096 Jan  5 12:00 a\nthen a sentence with words\n"})
    EXPECT_EQ(detect_listing(text), std::nullopt) << text;
}

struct CutCase {
  const char* name;
  const char* input;
  const char* expected;  // with max_files_in_listing = 2 and the default columns
};

TEST(ListingCut, KeepsTheFirstEntriesAndCountsTheRest) {
  const CutCase cases[] = {
      {"ls -l with its total line",
       "total 12\n"
       "-rw-r--r-- 1 me me 1 Jan  5 12:00 a\n-rw-r--r-- 1 me me 2 Jan  5 12:00 b\n"
       "-rw-r--r-- 1 me me 3 Jan  5 12:00 c\n",
       "total 12\n-rw-r--r-- 1 me me 1 a\n-rw-r--r-- 1 me me 2 b\n\u2026 1 more entries (3 in all)\n"},
      {"ls -lR: folder headers are not entries; those past the cut go",
       "d:\ntotal 8\n-rw-r--r-- 1 me me 1 Jan  5 12:00 a\n\nd/e:\ntotal 4\n"
       "-rw-r--r-- 1 me me 2 Jan  5 12:00 b\n-rw-r--r-- 1 me me 3 Jan  5 12:00 c\n\nd/f:\ntotal 0\n",
       "d:\ntotal 8\n-rw-r--r-- 1 me me 1 a\n\nd/e:\ntotal 4\n-rw-r--r-- 1 me me 2 b\n"
       "\u2026 1 more entries (3 in all)\n"},
      {"find", "./a\n./a/b.txt\n./a/c.txt\n./d\n", "./a\n./a/b.txt\n\u2026 2 more entries (4 in all)\n"},
      {"tree keeps its root and summary line",
       ".\n\u251c\u2500\u2500 a\n\u2502\u00a0\u00a0 \u2514\u2500\u2500 b\n\u2514\u2500\u2500 c\n\n1 "
       "directory, 2 files\n",
       ".\n\u251c\u2500\u2500 a\n\u2502\u00a0\u00a0 \u2514\u2500\u2500 b\n\u2026 1 more entries (3 in all)\n"
       "\n1 directory, 2 files\n"},
      {"tree in ASCII", "src\n|-- a\n|   `-- b\n`-- c\n",
       "src\n|-- a\n|   `-- b\n\u2026 1 more entries (3 in all)\n"},
      {"git status --porcelain with a branch line", "## main\n M a.cpp\n?? b.txt\nR  c -> d\nA  e\n",
       "## main\n M a.cpp\n?? b.txt\n\u2026 2 more entries (4 in all)\n"},
      {"no cut at the limit keeps trailing lines", "./a\n./b\n\n", "./a\n./b\n\n"},
  };
  for (const CutCase& c : cases) {
    const auto form = detect_listing(c.input);
    ASSERT_TRUE(form.has_value()) << c.name;
    EXPECT_EQ(shorten_listing(c.input, *form, Limits{.max_files_in_listing = 2}), c.expected) << c.name;
  }
}

TEST(ListingCut, ZeroEntriesKeepsOnlyTheLinesBeforeTheFirst) {
  EXPECT_EQ(shorten_listing("total 8\n-rw-r--r-- 1 me me 1 Jan  5 12:00 a\n", ListingForm::LongList,
                            Limits{.max_files_in_listing = 0}),
            "total 8\n\u2026 1 more entries (1 in all)\n");
}

TEST(ListingCut, ShortensThroughTheEntryPoint) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "src/module_" + std::to_string(i) + "/file.cpp\n";
  const auto result = shorten(text, Limits{});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->kind, Kind::Listing);
  EXPECT_TRUE(result->text.starts_with("src/module_0/file.cpp\n"));
  EXPECT_TRUE(result->text.ends_with("src/module_19/file.cpp\n\u2026 80 more entries (100 in all)\n"));
}

}  // namespace
}  // namespace varnhold::shorten::detail
