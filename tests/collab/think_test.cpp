// The next-step thought's two prompts, as exact strings. The thought itself
// runs against the fake model server in the command's tests.
#include "collab/think.hpp"

#include <gtest/gtest.h>

namespace kyv::collab::think {
namespace {

TEST(ThinkPrompts, AMessageIsQuotedTrimmedUnderItsSpeaker) {
    struct Case {
        const char* speaker;
        const char* content;
        const char* prompt;
    };
    const Case cases[] = {
        {"A colleague", "Where is the report?",
         "A colleague sent you this:\n\nWhere is the report?\n\nAnswer it briefly and concretely."},
        // Outer blanks and line breaks go (Unicode white space included),
        // inner line breaks stay.
        {"Ada", " \n\u00a0Line one\n\nline two \t\n\u2003",
         "Ada sent you this:\n\nLine one\n\nline two\n\nAnswer it briefly and concretely."},
        {"Bo", "   ", "Bo sent you this:\n\n\n\nAnswer it briefly and concretely."},
    };
    for (const Case& test : cases)
        EXPECT_EQ(message_prompt(test.speaker, test.content), test.prompt);
}

TEST(ThinkPrompts, ATaskGivesItsTitleAsStoredAndATrimmedDescriptionWhenThereIsOne) {
    struct Case {
        const char* title;
        const char* description;
        const char* prompt;
    };
    const Case cases[] = {
        {"Write the summary", "",
         "Your current task: Write the summary\n\n"
         "What is the next concrete step? Answer in one or two short sentences."},
        {"Write the summary", " \n\t ",
         "Your current task: Write the summary\n\n"
         "What is the next concrete step? Answer in one or two short sentences."},
        {" Write it ", "\n  Two pages,\n  by Friday.  \n",
         "Your current task:  Write it \nTwo pages,\n  by Friday.\n\n"
         "What is the next concrete step? Answer in one or two short sentences."},
    };
    for (const Case& test : cases)
        EXPECT_EQ(task_prompt(test.title, test.description), test.prompt);
}

}  // namespace
}  // namespace kyv::collab::think
