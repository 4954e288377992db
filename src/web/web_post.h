// The web list poster (TWebPost): one thread that announces every running virtual server to the
// public server lists with an HTTP form POST, the first 150 s after start and then every 300 s.
// Created and destroyed by startup only. The form building and the posting of one cycle are
// plain functions, so tests can drive them without the thread or the network.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace base {
struct ProcessSettings;
}

namespace web {

// One post's fields, names with values, in the order the lists expect them.
using FormFields = std::vector<std::pair<std::string, std::string>>;

// ASCII letters and digits stay, a blank becomes "+", every other byte "%XX" in upper-case hex.
std::string EncodeFormValue(std::string_view value);
// "name=value" pairs joined by "&" in order; a field with an empty value is left out entirely.
// Names go as they are.
std::string EncodeForm(const FormFields& fields);

// What one server tells the lists about itself, read from it in one go.
struct ServerDescription {
  std::string platform;
  std::uint16_t version_major = 0;
  std::uint16_t version_minor = 0;
  std::uint16_t version_release = 0;
  std::uint16_t version_build = 0;
  std::int32_t udp_port = 0;
  std::string name;
  std::int64_t uptime_seconds = 0;
  bool has_password = false;
  std::uint16_t server_type = 0;
  std::size_t clients_current = 0;
  std::uint16_t clients_maximum = 0;
  std::size_t channels_current = 0;
  std::string link_url;  // the server's own list address, as configured
};

// The twenty fields of a post in their fixed order, empty values included (EncodeForm drops
// them). The password itself is never part of it, only whether one is set.
FormFields BuildFormFields(const base::ProcessSettings& settings, const ServerDescription& server);

// Reads the description of the listed, running server `server_id`; nullopt when there is none.
// A snapshot through host::ServerDirectory.
std::optional<ServerDescription> DescribeServer(std::string_view server_id);

using DescribeFunction = std::function<std::optional<ServerDescription>(const std::string& id)>;
using PostFunction = std::function<void(const std::string& url, const std::string& body)>;

// One cycle: for each id in order until `stop` is requested, the server's form goes to the
// built-in list address and to "PostURL" (each when not empty after trimming), and to the
// server's own trimmed link address when the server is still there after those posts. A server
// gone since the snapshot sends an empty form to the first two and nothing to its own address.
// `post` reports nothing: a failed post is simply over.
void PostAllServers(const std::vector<std::string>& server_ids,
                    const base::ProcessSettings& settings, const DescribeFunction& describe,
                    const PostFunction& post, std::stop_token stop);

// Each of the two waits of a cycle: 150 s, or CHORVALIX_WEBPOST_WAIT_MS from the environment
// (a test setting).
std::chrono::milliseconds WebPostWait();

class TWebPost {
 public:
  // Starts the thread at once. It reads `settings` at every cycle; they must outlive it.
  TWebPost(const base::ProcessSettings& settings, std::chrono::milliseconds wait);
  // Asks the thread to end and waits for it: a wait ends at once and a post under way is
  // aborted, so this returns promptly.
  ~TWebPost();
  TWebPost(const TWebPost&) = delete;
  TWebPost& operator=(const TWebPost&) = delete;

 private:
  void Run(std::stop_token stop);
  // False when `stop` was requested before the wait was over.
  bool Wait(const std::stop_token& stop);

  const base::ProcessSettings& settings_;
  const std::chrono::milliseconds wait_;
  std::mutex wait_mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: it starts once everything it reads exists
};

}  // namespace web
