#pragma once
// tests/fixtures/loopback_feed.py on a random loopback port, serving the
// files of a scratch folder and recording what is posted to it.
//
//   LoopbackFeed feed;
//   test::write_file(feed.dir() / "tolk/stable.json", manifest);
//   run with TOLK_UPDATE_HOST=feed.base() ... ; feed.posts()
#include "rt/child.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolk::test {

class LoopbackFeed {
public:
    LoopbackFeed();
    ~LoopbackFeed();
    LoopbackFeed(LoopbackFeed const&) = delete;
    LoopbackFeed& operator=(LoopbackFeed const&) = delete;

    bool running() const { return m_server.has_value(); }
    std::filesystem::path const& dir() const { return m_dir; }
    std::string const& base() const { return m_base; } // "http://127.0.0.1:PORT"
    // Each recorded POST as one JSON line {"path","user_agent","content_type","body"}.
    std::vector<std::string> posts() const;

private:
    std::filesystem::path m_dir;
    std::optional<rt::proc::Child> m_server;
    std::string m_base;
};

} // namespace tolk::test
