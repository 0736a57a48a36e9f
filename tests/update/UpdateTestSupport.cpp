/*
 * Test helpers for update tests: a temporary directory that deletes itself, a file writer, a log
 * sink that holds the first thread whose message matches, and a text dump of the update queue
 * tables. LogGate registers its Impl as an unlocked Boost.Log sink and keeps Impl alive through
 * the backend pointer that the core holds. Reached() and Release() talk to the held thread through
 * two promises.
 */
#include "UpdateTestSupport.h"

#include <mutex>

#include <boost/filesystem/operations.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/unlocked_frontend.hpp>

#include "common/SQLite.h"
#include "common/FileUtils.h"

namespace fs = boost::filesystem;
namespace logging = boost::log;

namespace Zembrix::Kzp::Test {

// unique_path replaces each % with a random hex digit, so concurrent tests get separate
// directories.
ScratchDir::ScratchDir() : path_(fs::temp_directory_path() / fs::unique_path("ynx-update-%%%%-%%%%-%%%%")) {
    fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    // Removal errors go into this code instead of throwing from the destructor.
    boost::system::error_code ignored;
    fs::remove_all(path_, ignored);
}

fs::path ScratchDir::Write(const std::string& relative, const std::string& text) const {
    return WriteUnder(path_, relative, text);
}

fs::path WriteUnder(const fs::path& dir, const std::string& relative, const std::string& text) {
    const fs::path file = dir / relative;
    // Missing parents are created, so "a/b/c.txt" works in an empty directory.
    fs::create_directories(file.parent_path());
    Utils::WriteTextFile(file.string(), text);
    return file;
}


// Fed concurrently and without a front-end lock, so a held thread does not
// stop other threads from logging.
struct LogGate::Impl : logging::sinks::basic_sink_backend<logging::sinks::concurrent_feeding> {
    void consume(const logging::record_view& record) {
        const auto message = logging::extract<std::string>("Message", record);
        if (!message || message->find(text) == std::string::npos) {
            return;
        }
        {
            // Taken is checked and set under the mutex, so among concurrent matches only one
            // thread is held and the others return at once.
            std::lock_guard lock(mutex);
            if (taken) {
                return;
            }
            taken = true;
        }
        // Makes Reached() ready, then blocks this logging thread until Release() satisfies the
        // release promise.
        reached.set_value();
        released.wait();
    }

    std::string text;
    std::mutex mutex;
    bool taken = false;
    std::promise<void> reached;
    std::shared_future<void> reachedFuture = reached.get_future().share();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool releasedOnce = false;
    boost::shared_ptr<logging::sinks::unlocked_sink<Impl>> sink;
};

LogGate::LogGate(std::string text) : impl_(std::make_shared<Impl>()) {
    impl_->text = std::move(text);
    // The deleter frees nothing; it drops a captured copy of impl_, so Impl stays alive for as
    // long as the core holds the sink.
    boost::shared_ptr<Impl> backend(impl_.get(), [keep = impl_](Impl*) mutable { keep.reset(); });
    impl_->sink = boost::make_shared<logging::sinks::unlocked_sink<Impl>>(backend);
    logging::core::get()->add_sink(impl_->sink);
}

LogGate::~LogGate() {
    // Releases first so that a held thread is not left blocked.
    Release();
    logging::core::get()->remove_sink(impl_->sink);
    impl_->sink.reset();
}

std::shared_future<void> LogGate::Reached() const { return impl_->reachedFuture; }

void LogGate::Release() {
    // The flag stops a second set_value, which would throw.
    if (!impl_->releasedOnce) {
        impl_->releasedOnce = true;
        impl_->release.set_value();
    }
}

std::vector<std::string> DumpQueue(const std::string& databasePath) {
    SQLConnection connection(databasePath, true);
    auto statement = connection.CreateStatement(
        "SELECT q.id, q.state, q.type, q.requester, c.action, c.component_name "
        "FROM update_queue q LEFT JOIN update_queue_component c ON q.id = c.request_id "
        "ORDER BY q.id, c.component_name");
    std::vector<std::string> rows;
    std::int64_t last = -1;
    while (statement->Step()) {
        const std::int64_t id = statement->GetInt64(0);
        // The LEFT JOIN yields one result row per component, so a new line starts only when the id
        // changes.
        if (id != last) {
            rows.push_back(std::to_string(id) + " " + statement->GetText(1) + " " + statement->GetText(2) + " " +
                           statement->GetText(3));
            last = id;
        }
        // Each component appends action:name to its request's line, so id 7 with two components
        // gives "7 <state> <type> <requester> a:x b:y".
        if (!statement->GetText(4).empty()) {
            rows.back() += " " + statement->GetText(4) + ":" + statement->GetText(5);
        }
    }
    return rows;
}

}  // namespace Zembrix::Kzp::Test
