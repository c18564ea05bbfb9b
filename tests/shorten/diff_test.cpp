// Unified diffs: which lines belong to a hunk, the global count of kept hunks and the per-file marker.

#include "shorten/diff.hpp"

#include <gtest/gtest.h>

#include <string>

#include "shorten/shorten.hpp"

namespace varnhold::shorten::detail {
namespace {

// Two files of two hunks each. The second hunk of a.txt removes lines that read like file headers
// ("--- x", "+++ y" after it would be an added line) and ends without a line break at the end of file.
constexpr std::string_view kDiff =
    "diff --git a/a.txt b/a.txt\n"
    "index 1111111..2222222 100644\n"
    "--- a/a.txt\n"
    "+++ b/a.txt\n"
    "@@ -1,2 +1,2 @@\n"
    " same\n"
    "-old\n"
    "+new\n"
    "@@ -10,3 +10,2 @@ int f()\n"
    "--- x\n"
    "-@@ -1 +1 @@\n"
    "+++ y\n"
    "\n"
    "\\ No newline at end of file\n"
    "diff --git a/b.txt b/b.txt\n"
    "--- a/b.txt\n"
    "+++ b/b.txt\n"
    "@@ -1 +1,2 @@\n"
    "+added\n"
    " kept\n"
    "@@ -5,2 +6,0 @@\n"
    "-gone\n"
    "-gone too\n";

TEST(DiffCut, KeepsTheFirstHunksWholeAndCountsTheRestPerFile) {
  EXPECT_EQ(shorten_diff(kDiff, Limits{.max_diff_hunks = 1}),
            "diff --git a/a.txt b/a.txt\n"
            "index 1111111..2222222 100644\n"
            "--- a/a.txt\n"
            "+++ b/a.txt\n"
            "@@ -1,2 +1,2 @@\n"
            " same\n"
            "-old\n"
            "+new\n"
            "\u2026 1 more hunks (+1 \u22122 lines)\n"
            "diff --git a/b.txt b/b.txt\n"
            "--- a/b.txt\n"
            "+++ b/b.txt\n"
            "\u2026 2 more hunks (+1 \u22122 lines)\n");
}

TEST(DiffCut, CountsHunksAcrossFiles) {
  const std::string three = shorten_diff(kDiff, Limits{.max_diff_hunks = 3});
  EXPECT_EQ(three,
            std::string(kDiff.substr(0, kDiff.find("@@ -5,2"))) + "\u2026 1 more hunks (+0 \u22122 lines)\n");
  EXPECT_EQ(shorten_diff(kDiff, Limits{.max_diff_hunks = 4}), kDiff);
}

// Patches one after another with no "diff" line between them: the hunk's counts tell that "--- b.txt"
// after a deleted line is the next file's header.
TEST(DiffCut, HunkCountsFindTheNextFileHeader) {
  const std::string patches =
      "--- a.txt\n+++ a.txt\n@@ -1,2 +1 @@\n-x\n-y\n"
      "--- b.txt\n+++ b.txt\n@@ -1 +1,2 @@\n z\n+w\n";
  EXPECT_EQ(shorten_diff(patches, Limits{.max_diff_hunks = 0}),
            "--- a.txt\n+++ a.txt\n\u2026 1 more hunks (+0 \u22122 lines)\n"
            "--- b.txt\n+++ b.txt\n\u2026 1 more hunks (+1 \u22120 lines)\n");
}

TEST(DiffCut, KeepsCommitHeadersAndMessagesOfALog) {
  const std::string log =
      "commit 0123456789abcdef0123456789abcdef01234567\nAuthor: A <a@example.com>\nDate:   today\n\n"
      "    First change\n\n" +
      std::string(kDiff) +
      "\ncommit 89abcdef0123456789abcdef0123456789abcdef\nAuthor: A <a@example.com>\n\n    Second\n\n"
      "diff --git a/c b/c\n--- a/c\n+++ b/c\n@@ -1 +1 @@\n-x\n+y\n";
  ASSERT_TRUE(looks_like_diff(log));
  const std::string out = shorten_diff(log, Limits{.max_diff_hunks = 0});
  EXPECT_NE(out.find("    First change\n"), std::string::npos);
  EXPECT_NE(out.find("\u2026 2 more hunks (+1 \u22122 lines)\n\ncommit 89abcdef"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("+++ b/c\n\u2026 1 more hunks (+1 \u22121 lines)\n")) << out;
  EXPECT_EQ(out.find("@@"), std::string::npos);
}

TEST(DiffDetection, RecognisesEachDiffFormAndNothingElse) {
  EXPECT_TRUE(looks_like_diff("--- a.txt\t2024-01-01\n+++ b.txt\t2024-01-02\n@@ -1 +1 @@\n-a\n+b\n"));
  EXPECT_TRUE(looks_like_diff("diff -u a b\n--- a\n+++ b\n"));
  EXPECT_TRUE(looks_like_diff("@@ -3,4 +3,5 @@ fn x\n a\n"));
  EXPECT_FALSE(looks_like_diff("commit 0123456789abcdef\nAuthor: A\n\n    message only\n"));
  EXPECT_FALSE(looks_like_diff("--- a heading in prose\nand text under it\n"));
}

}  // namespace
}  // namespace varnhold::shorten::detail
