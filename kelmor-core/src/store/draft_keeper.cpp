#include "store/draft_keeper.h"

#include "store/secrets.h"

namespace kelmor::draft {

namespace {

bool same_on_disk(const std::optional<Draft>& on_disk, const Draft& draft) {
    if (!on_disk) return false;
    if (blank(draft)) return blank(*on_disk);
    return *on_disk == draft;
}

}  // namespace

Result<void, DraftError> DraftKeeper::keep(Draft draft, Ask ask, Take take, const std::function<void()>& queued) {
    std::unique_lock lock(mutex_);
    const uint64_t ticket = ++last_ticket_;
    // The one waiting before is skipped: its caller hears success.
    waiting_ = std::move(draft);
    waiting_ticket_ = ticket;
    changed_.notify_all();
    if (queued) {
        lock.unlock();
        queued();
        lock.lock();
    }
    changed_.wait(lock, [&] { return waiting_ticket_ != ticket || !busy_; });
    if (waiting_ticket_ != ticket) return {};

    Draft mine = std::move(*waiting_);
    waiting_.reset();
    waiting_ticket_ = 0;
    // The first texts of a page whose take is not done: the file may hold
    // the last run's draft, or one a page loaded before kept, not yet taken.
    const bool set_aside_first = take == Take::pending && !early_;
    if (take == Take::done) early_ = false;
    if (!set_aside_first && same_on_disk(on_disk_, mine)) {
        last_kept_ = true;
        changed_.notify_all();
        return {};
    }
    busy_ = true;
    // Blank texts only remove the file: they need no key.
    const bool seals = !blank(mine);
    const bool may_prompt = ask == Ask::always || !asked_;
    if (seals) asked_ = true;
    lock.unlock();
    bool aside = false;
    auto saved = [&]() -> Result<void, DraftError> {
        if (set_aside_first) {
            if (auto moved = store_.set_draft_aside(); !moved) return moved;
            aside = true;
        }
        // A prompt the user dismissed would otherwise come back a second
        // after every pause in typing.
        std::optional<secrets::WithoutPrompts> quiet;
        if (!may_prompt) quiet.emplace();
        return store_.save(mine);
    }();
    lock.lock();
    busy_ = false;
    if (aside) early_ = true;
    // A failed write leaves the earlier file, but a failed removal may or
    // may not have happened: only a success says what the file holds.
    last_kept_ = saved.has_value();
    if (saved) on_disk_ = std::move(mine);
    else on_disk_.reset();
    changed_.notify_all();
    return saved;
}

Result<std::optional<Draft>, DraftError> DraftKeeper::take(Taken which) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !busy_; });
    busy_ = true;
    if (early_) which = Taken::set_aside;
    lock.unlock();
    auto taken = store_.take(which);
    lock.lock();
    busy_ = false;
    // Taken, or found missing: no file. A failure may have kept it. A take
    // of the drafts set aside leaves the file as it was.
    if (which == Taken::all) {
        if (taken) on_disk_ = Draft{};
        else on_disk_.reset();
    }
    // A draft opened, or the key failed: the keyring was asked.
    if ((taken && *taken) || (!taken && taken.error().kind() == DraftError::Kind::Vault)) asked_ = true;
    changed_.notify_all();
    return taken;
}

bool DraftKeeper::last_kept() {
    std::lock_guard lock(mutex_);
    return last_kept_;
}

bool DraftKeeper::wait_idle(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, until, [&] { return !busy_ && waiting_ticket_ == 0; });
}

}  // namespace kelmor::draft
