// The shared handling of every command without a window: a job or a body that
// throws answers the task error object, and the UI language is kept even
// where there is no tray to relabel.
#include "commands/dispatch.h"
#include "commands/settings.h"

#include "support/fake_secret_store.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kelmor::desktop::commands {
namespace {

TEST(Blocking, AJobThatThrowsIsTheTaskError) {
    auto r = blocking([]() -> Result<int, settings::SettingsError> { throw std::runtime_error("disk on fire"); });
    ASSERT_FALSE(r);
    EXPECT_EQ(to_reply(r.error()).str(), R"({"kind":"app","message":"a background task failed: disk on fire"})");

    auto ok = blocking([]() -> Result<int, settings::SettingsError> { return 7; });
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 7);
}

TEST(AddCommand, ABodyThatThrowsAnswersTheTaskErrorObject) {
    // Tasks run at once on the caller, so the answer is there when dispatch returns.
    platform::Runners inline_runners{[](std::function<void()> job) { job(); },
                                     [](std::function<void()> job) { job(); }};
    platform::CommandTable table(inline_runners, {});
    for (const Runs runs : {Runs::main, Runs::blocking}) {
        add_command(table, "explode", runs, [](const platform::Call&) -> Answer { throw std::logic_error("bug"); });
        std::string envelope;
        table.dispatch(R"({"cmd":"explode","args":{}})", {"main", true}, [&](std::string e) { envelope = e; });
        EXPECT_EQ(envelope, R"({"ok":false,"error":{"kind":"app","message":"a background task failed: bug"}})");
    }
}

TEST(UiLanguageApplied, KeepsTheLanguageForDictation) {
    testing::TempDir dir;
    auto services = Services::create(dir.path(), providers::Endpoints::defaults(),
                                     std::make_shared<testing::FakeSecretStore>());
    ASSERT_OK(services);
    // No tray in this process: nothing to relabel, and that is no failure.
    EXPECT_OK(ui_language_applied(**services, settings::UiLanguage::Es));
    const auto language = *(*services)->ui_language.lock();
    EXPECT_EQ(language, settings::UiLanguage::Es);
    EXPECT_EQ(dictation::language_defaults(language).speaker_label, "Persona");
}

}  // namespace
}  // namespace kelmor::desktop::commands
