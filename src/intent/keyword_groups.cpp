/*
 * Holds the keyword tables and joins them to intents, confidences and reasoning texts. The
 * classifier flattens the groups in the order of kGroups, and the earliest listed keyword found in
 * a text decides, so moving a group or a keyword can change results. Matching is by substring,
 * without word boundaries.
 */
#include "intent/keyword_groups.hpp"

namespace varnhold::intent {

namespace {

// The trailing blank keeps "dir " from matching "directory", yet "ls " still occurs in "tools
// are".
constexpr std::string_view kShell[] = {"list the", "show files",  "ls ",      "dir ",       "find ",
                                       "grep ",    "count files", "how many", "search for", "look for",
                                       "run ",     "execute ",    "build",    "compile",    "test"};
constexpr std::string_view kMeta[] = {"who are you", "what are you",      "about you",
                                      "your name",   "your capabilities", "limitations"};
// "error in" is tested before the plain "error" of kDebug: "error in main.cpp" gives SIMPLE_CODE,
// "error at startup" gives DEBUG.
constexpr std::string_view kSimpleCode[] = {"fix ",      "error in",     "syntax",    "regex",
                                            "how do i ", "what is the ", "what does", "help me ",
                                            "one-liner", "shorten",      "simplify"};
constexpr std::string_view kDebug[] = {"error",     "exception",   "stack trace", "crash", "bug",
                                       "failed to", "not working", "why is it",   "debug"};
constexpr std::string_view kVision[] = {"screenshot", "image",        "picture",      "photo",
                                        "diagram",    "look at this", "see attached", "see the"};
// Tested before kArchitecture, so "review the design" gives REVIEW.
constexpr std::string_view kReview[] = {"review",  "audit",  "security", "performance",
                                        "analyze", "check ", "assess",   "evaluate"};
constexpr std::string_view kArchitecture[] = {"design",      "refactor",    "architecture",
                                              "improve",     "restructure", "pattern",
                                              "new feature", "implement",   "plan "};
constexpr std::string_view kExploration[] = {"how does",   "how does this work", "where is",
                                             "find where", "understand",         "explain",
                                             "document",   "show me the"};

// Array order is priority; confidence plays no part in the choice. An empty keyword must not be
// added: it would stop the matcher from scanning for the others.
constexpr KeywordGroup kGroups[] = {
    {Intent::SHELL, 0.8f, "Matched shell-related keywords", kShell},
    {Intent::META, 0.9f, "Matched meta-question keywords", kMeta},
    {Intent::SIMPLE_CODE, 0.7f, "Matched simple code keywords", kSimpleCode},
    {Intent::DEBUG, 0.75f, "Matched debug/error keywords", kDebug},
    {Intent::VISION, 0.8f, "Matched vision-related keywords", kVision},
    {Intent::REVIEW, 0.7f, "Matched review/analysis keywords", kReview},
    {Intent::ARCHITECTURE, 0.7f, "Matched architecture/design keywords", kArchitecture},
    {Intent::EXPLORATION, 0.7f, "Matched exploration/understanding keywords", kExploration},
};

}  // namespace

std::span<const KeywordGroup> keyword_groups() {
  return kGroups;
}

}  // namespace varnhold::intent
