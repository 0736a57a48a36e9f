#pragma once
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

namespace Zembrix::Kzp::Utils {

// A persistent store of texts by key, kept in one JSON file; every value
// expires 60 minutes after it was stored. The file is rewritten whole after
// every change and read only at construction.
class CacheFile {
public:
    explicit CacheFile(const boost::filesystem::path& path);
    // Takes over the flat key-to-text file of the earlier format once, when
    // the cache's own file does not exist yet.
    CacheFile(const boost::filesystem::path& oldPath, const boost::filesystem::path& path);
    ~CacheFile();
    CacheFile(const CacheFile&) = delete;
    CacheFile& operator=(const CacheFile&) = delete;

    // Throws std::logic_error "Cache does not contain key <key>" or
    // "Cache value has expired <key>".
    std::string Get(const std::string& key) const;
    bool Contains(const std::string& key) const;
    // Throws std::runtime_error when the file cannot be written; the value
    // is kept in memory all the same.
    void Set(const std::string& key, const std::string& value);
    void Remove(const std::string& key);
    // True when the file existed and was removed. Never throws.
    bool DeleteCache() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace Zembrix::Kzp::Utils
