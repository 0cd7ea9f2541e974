/*
 * Collapses repeated decoder log statements on one thread into a first line plus a count. The
 * outermost scope registers itself in current_; each DecodeLogLine asks admit for its place there,
 * writes its text if it is the first, and hands that text back through keep. When the scope ends,
 * reportRepeats combines the kept text with the count.
 */
#include "comm/packet/decode_log_scope.h"

#include <utility>

namespace zarvo {

thread_local DecodeLogScope* DecodeLogScope::current_ = nullptr;

DecodeLogScope::DecodeLogScope() : outermost_(current_ == nullptr)
{
    if (outermost_)
        current_ = this;
}

DecodeLogScope::~DecodeLogScope()
{
    if (!outermost_)
        return;
    // Cleared before reporting, so that nothing logged from here on is admitted to a scope that is
    // ending.
    current_ = nullptr;
    reportRepeats();
}

DecodeLogScope::Admission DecodeLogScope::admit(const Site& site)
{
    Admission admission;
    DecodeLogScope* scope = current_;
    if (!scope)
        return admission;
    admission.scope = scope;
    std::vector<Entry>& entries = scope->entries_;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Site& known = entries[i].site;
        // File names are compared as pointers, which is enough for repeats of one statement.
        if (known.line == site.line && known.file == site.file && known.level == site.level) {
            ++entries[i].repeats;
            admission.entry = i;
            admission.repeated = true;
            return admission;
        }
    }
    entries.push_back(Entry{site, std::string(), 0});
    // An index stays valid when a later push_back moves the entries; a pointer would not.
    admission.entry = entries.size() - 1;
    return admission;
}

void DecodeLogScope::keep(size_t entry, std::string text) { entries_[entry].text = std::move(text); }

void DecodeLogScope::reportRepeats() const
{
    for (const Entry& entry : entries_) {
        if (entry.repeats == 0)
            continue;
        LogMask* record = entry.site.handle->enabledRecord(entry.site.level);
        if (!record)
            continue;
        Log(entry.site.file, entry.site.line, entry.site.level, record).getEntry()
            << entry.text << " (" << entry.repeats << " more in this packet)";
    }
}

DecodeLogLine::DecodeLogLine(const LogHandle& handle, const char* file, int line,
                             LogMask::log_t level, LogMask* record)
    : file_(file), line_(line), level_(level), record_(record),
      admission_(DecodeLogScope::admit(DecodeLogScope::Site{&handle, file, line, level}))
{
    // The stream starts without a buffer and therefore in a failed state; rdbuf attaches one and
    // clears that state.
    if (!admission_.repeated)
        stream_.rdbuf(&buffer_);
}

DecodeLogLine::~DecodeLogLine()
{
    if (admission_.repeated)
        return;
    Log(file_, line_, level_, record_).getEntry() << text_;
    if (admission_.scope)
        admission_.scope->keep(admission_.entry, std::move(text_));
}

} // namespace zarvo
