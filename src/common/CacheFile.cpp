/*
 * Keeps a key-to-text cache as a JSON object that maps each key to an entry object. The entry
 * holds the text under "value" and its expiry, in epoch seconds written as a decimal string, under
 * "expiresAt". CacheFile forwards to a pimpl Impl that owns the document, the file path and a
 * mutex, which every public member takes after construction. The file is read once at construction
 * or migrated from the older flat file, and every Set or non-empty Remove rewrites it whole.
 * Expired entries are dropped from memory only, when Get or Contains finds them. A file that fails
 * to load or validate is deleted, and the cache starts empty.
 */
#include "common/CacheFile.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include "common/FileUtils.h"
#include "common/Json.h"
#include "common/JsonHelpers.h"
#include "common/WaitClock.h"
#include "logger/Log.h"

namespace Zembrix::Kzp::Utils {
namespace {

constexpr const char* kChannel = "CacheFile";
constexpr const char* CACHE_VALUE = "value";
constexpr const char* CACHE_VALUE_EXPIRES_AT = "expiresAt";
// This is the lifetime given to entries stored through CacheFile::Set and through migration;
// Impl::Set itself takes the minutes as a parameter.
constexpr int timeToLiveMinutes = 60;

// Paths in messages are written as the path type writes them: quoted, with
// '"' and '&' escaped by '&'.
std::string Quoted(const boost::filesystem::path& path) {
    std::ostringstream out;
    out << path;
    return out.str();
}

// Returns epoch seconds from WaitClock's system clock, on the same scale as the expiresAt stamps
// that Set writes.
std::int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(WaitClock::Get().SystemNow().time_since_epoch()).count();
}

bool IsStringMember(const rapidjson::Value& entry, const char* name) {
    const auto member = entry.FindMember(name);
    return member != entry.MemberEnd() && member->value.IsString();
}

// Loads `path` into `document` and checks that the root is an object.
void LoadObject(const boost::filesystem::path& path, rapidjson::Document& document) {
    if (!json::LoadJsonFile(path.string(), document)) {
        throw std::runtime_error("couldn't load json file.");
    }
    // A load that succeeds can still leave a parse error in the document. Every failure here
    // becomes an exception, which the callers' catch blocks answer by removing the file.
    if (document.HasParseError()) {
        throw std::runtime_error("couldn't parse json: " + json::GetParseErrorString(document));
    }
    if (!document.IsObject()) {
        throw std::runtime_error("content in cache file is not json object.");
    }
}

}  // namespace

class CacheFile::Impl {
public:
    explicit Impl(boost::filesystem::path filePath) : path(std::move(filePath)) { document.SetObject(); }

    bool HasExpired(const rapidjson::Value& entry) const;
    void WriteToFile();
    void Set(const std::string& key, const std::string& value, int timeToLiveMinutes);
    void ReadFile();
    bool MigrateUp(const boost::filesystem::path& oldPath);

    std::mutex mutex;
    rapidjson::Document document;
    boost::filesystem::path path;
};

bool CacheFile::Impl::HasExpired(const rapidjson::Value& entry) const {
    // Entries come only from Set() or a file whose entries were checked on
    // reading; anything else counts as expired rather than failing.
    if (!entry.IsObject() || !IsStringMember(entry, CACHE_VALUE_EXPIRES_AT)) {
        return true;
    }
    // The text is parsed without any end check, so non-numeric text parses as 0 and counts as
    // expired. Because the test is <=, a stamp of "100" is already expired when NowSeconds()
    // returns 100.
    const std::int64_t expiresAt = std::strtoll(entry[CACHE_VALUE_EXPIRES_AT].GetString(), nullptr, 10);
    return expiresAt <= NowSeconds();
}

void CacheFile::Impl::WriteToFile() {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    // The cache holds identities and tokens: readable by its owner only.
    try {
        WritePrivateTextFile(path.string(), std::string_view(buffer.GetString(), buffer.GetSize()));
    } catch (const std::system_error& e) {
        // A message starting with "open" is reported as a failed open and anything else as a
        // failed write. The reason text comes from the errno value in the exception's code.
        const std::string step = e.what();
        throw std::runtime_error("Couldn't " + std::string(step.rfind("open", 0) == 0 ? "open" : "write") + " " +
                                 Quoted(path) + ": " + std::strerror(e.code().value()));
    }
}

void CacheFile::Impl::Set(const std::string& key, const std::string& value, int minutes) {
    std::lock_guard lock(mutex);
    auto& allocator = document.GetAllocator();
    // The expiry is now plus `minutes`, truncated to whole seconds. For example, a system time of
    // 1000.7 s plus 60 minutes gives 4600.
    const std::int64_t expiresAt =
        std::chrono::duration_cast<std::chrono::seconds>(
            (WaitClock::Get().SystemNow() + std::chrono::minutes(minutes)).time_since_epoch())
            .count();
    const std::string expiresText = std::to_string(expiresAt);

    rapidjson::Value entry(rapidjson::kObjectType);
    entry.AddMember(rapidjson::StringRef(CACHE_VALUE),
                    rapidjson::Value(value.data(), static_cast<rapidjson::SizeType>(value.size()), allocator),
                    allocator);
    entry.AddMember(rapidjson::StringRef(CACHE_VALUE_EXPIRES_AT),
                    rapidjson::Value(expiresText.data(), static_cast<rapidjson::SizeType>(expiresText.size()),
                                     allocator),
                    allocator);

    // An existing key is overwritten in place and keeps its position. A new key is appended, with
    // its name copied into the document's allocator.
    const auto member = document.FindMember(rapidjson::StringRef(key.data(), key.size()));
    if (member != document.MemberEnd()) {
        member->value = entry;
    } else {
        document.AddMember(rapidjson::Value(key.data(), static_cast<rapidjson::SizeType>(key.size()), allocator),
                           entry, allocator);
    }
    // The file is rewritten while the lock is still held, so concurrent Set calls cannot
    // interleave their writes.
    WriteToFile();
}

void CacheFile::Impl::ReadFile() {
    try {
        // status() throws on errors other than a missing path, and that sends the catch block
        // below to remove the path.
        const auto status = boost::filesystem::status(path);
        if (!boost::filesystem::exists(status)) {
            KZP_LOG(kChannel, debug) << "Cache file " << path << " does not exist";
            return;
        }
        // Not the cache's: a FIFO would hold the read until some writer came,
        // and removing a directory could take what is inside with it.
        if (!boost::filesystem::is_regular_file(status)) {
            KZP_LOG(kChannel, warning) << "Cache file " << path << " is not a regular file; left alone.";
            return;
        }
        KZP_LOG(kChannel, debug) << "Reading cache file " << path;
        LoadObject(path, document);
        // Validation runs in two passes: first every value must be an object, then each must carry
        // both string members. The first failure throws.
        for (const auto& member : document.GetObject()) {
            if (!member.value.IsObject()) {
                throw std::runtime_error("pair's value is not json object.");
            }
        }
        // Only Set() writes entries, always with both members as strings; an
        // entry without them is damage, not data.
        for (const auto& member : document.GetObject()) {
            if (!IsStringMember(member.value, CACHE_VALUE) || !IsStringMember(member.value, CACHE_VALUE_EXPIRES_AT)) {
                throw std::runtime_error("pair's value lacks string members \"value\" and \"expiresAt\".");
            }
        }
    } catch (const std::exception& e) {
        // One bad entry discards the whole file and empties the document, so no partially read
        // content survives.
        KZP_LOG(kChannel, warning) << "Couldn't read file " << path << ": " << e.what() << " Removing it.";
        boost::filesystem::remove(path);
        document.SetObject();
    }
}

// Returns true only when the old file was read and removed; false makes the constructor fall back
// to ReadFile. Migration is refused when the new file already exists or the old path is not a
// regular file. Each old pair is stored through Set, which gives it a fresh 60-minute lifetime and
// rewrites the new file, so n pairs mean n writes.
bool CacheFile::Impl::MigrateUp(const boost::filesystem::path& oldPath) {
    try {
        KZP_LOG(kChannel, debug) << "Migrating from " << oldPath << " to " << path;
        if (boost::filesystem::exists(path) || !boost::filesystem::is_regular_file(oldPath)) {
            return false;
        }
        rapidjson::Document old;
        LoadObject(oldPath, old);
        for (const auto& member : old.GetObject()) {
            const std::string key(member.name.GetString(), member.name.GetStringLength());
            // A non-string value in the old file becomes an empty text instead of failing the
            // migration.
            const std::string value = member.value.IsString()
                                          ? std::string(member.value.GetString(), member.value.GetStringLength())
                                          : std::string();
            Set(key, value, timeToLiveMinutes);
        }
        boost::filesystem::remove(oldPath);
        return true;
    } catch (const std::exception& e) {
        // On failure the old file is removed and memory is emptied. The constructor then reads
        // whatever the new path already holds, including entries written before the failure.
        KZP_LOG(kChannel, warning) << "Couldn't read file " << oldPath << ": " << e.what() << " Removing it.";
        boost::filesystem::remove(oldPath);
        document.SetObject();
        return false;
    }
}

CacheFile::CacheFile(const boost::filesystem::path& path) : impl_(std::make_unique<Impl>(path)) { impl_->ReadFile(); }

CacheFile::CacheFile(const boost::filesystem::path& oldPath, const boost::filesystem::path& path)
    : impl_(std::make_unique<Impl>(path)) {
    if (!impl_->MigrateUp(oldPath)) {
        impl_->ReadFile();
    }
}

CacheFile::~CacheFile() = default;

// An entry that is found but expired or malformed is erased from memory before the throw. It stays
// on disk until the next Set or Remove rewrites the document.
std::string CacheFile::Get(const std::string& key) const {
    std::lock_guard lock(impl_->mutex);
    auto& document = impl_->document;
    const auto member = document.FindMember(rapidjson::StringRef(key.data(), key.size()));
    if (member == document.MemberEnd()) {
        throw std::logic_error("Cache does not contain key " + key);
    }
    if (impl_->HasExpired(member->value) || !IsStringMember(member->value, CACHE_VALUE)) {
        document.RemoveMember(member);
        throw std::logic_error("Cache value has expired " + key);
    }
    const auto& value = member->value[CACHE_VALUE];
    return std::string(value.GetString(), value.GetStringLength());
}

// Performs the same check as Get, with the same in-memory removal, but answers false instead of
// throwing.
bool CacheFile::Contains(const std::string& key) const {
    std::lock_guard lock(impl_->mutex);
    auto& document = impl_->document;
    const auto member = document.FindMember(rapidjson::StringRef(key.data(), key.size()));
    if (member == document.MemberEnd()) {
        return false;
    }
    if (impl_->HasExpired(member->value) || !IsStringMember(member->value, CACHE_VALUE)) {
        document.RemoveMember(member);
        return false;
    }
    return true;
}

void CacheFile::Set(const std::string& key, const std::string& value) { impl_->Set(key, value, timeToLiveMinutes); }

void CacheFile::Remove(const std::string& key) {
    std::lock_guard lock(impl_->mutex);
    auto& document = impl_->document;
    const auto member = document.FindMember(rapidjson::StringRef(key.data(), key.size()));
    // A missing key changes nothing and writes nothing.
    if (member == document.MemberEnd()) {
        return;
    }
    // The last entry takes the removed one's place.
    document.RemoveMember(member);
    impl_->WriteToFile();
}

// Memory is cleared unless removal reported an error. A file that was already missing still clears
// the cache, and the call returns false.
bool CacheFile::DeleteCache() const {
    std::lock_guard lock(impl_->mutex);
    boost::system::error_code ec;
    const bool removed = boost::filesystem::remove(impl_->path, ec);
    if (ec) {
        KZP_LOG(kChannel, error) << "Couldn't remove file " << impl_->path << ": " << ec.message();
        return false;
    }
    if (!removed) {
        KZP_LOG(kChannel, warning) << "File doesn't exist: " << impl_->path;
    }
    impl_->document.SetObject();
    return removed;
}

}  // namespace Zembrix::Kzp::Utils
