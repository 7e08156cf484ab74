#include "engine/client_identity.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "engine/callbacks.h"

namespace nv {
namespace {

struct state_t {
  std::optional<nv_client_identity_t> client;  // set only when it must be taken
  // The daemon's own file-system identity, to return to.
  uid_t own_uid = 0;
  gid_t own_gid = 0;
  std::vector<gid_t> own_groups;
  std::optional<nv_refusal_t> refusal;
};
state_t g_state;

// The raw calls change the calling thread only; the C library's wrappers of
// setgroups would change every thread of the process.
long set_groups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.data());
}
uid_t set_fsuid(uid_t uid) { return static_cast<uid_t>(::syscall(SYS_setfsuid, uid)); }
gid_t set_fsgid(gid_t gid) { return static_cast<gid_t>(::syscall(SYS_setfsgid, gid)); }
// setfsuid and setfsgid answer the previous value whether or not they
// changed it; asking with -1 tells what holds now.
uid_t current_fsuid() { return set_fsuid(static_cast<uid_t>(-1)); }
gid_t current_fsgid() { return set_fsgid(static_cast<gid_t>(-1)); }

std::vector<gid_t> own_groups() {
  int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
  if (count > 0) groups.resize(static_cast<size_t>(std::max(0, ::getgroups(count, groups.data()))));
  return groups;
}

std::vector<gid_t> sorted(std::vector<gid_t> groups) {
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  return groups;
}

}  // namespace

void set_client_identity(const std::optional<nv_client_identity_t>& client) {
  g_state.client.reset();
  g_state.refusal.reset();
  if (!client || client->uid == 0) return;
  g_state.own_uid = ::geteuid();
  g_state.own_gid = ::getegid();
  g_state.own_groups = own_groups();
  // A client with exactly the daemon's own rights needs no change.
  if (client->uid == g_state.own_uid && client->gid == g_state.own_gid &&
      sorted(client->groups) == sorted(g_state.own_groups))
    return;
  g_state.client = client;
}

bool client_confined() noexcept { return g_state.client.has_value(); }

bool is_daemon_path(const char* path) noexcept {
  if (path == nullptr) return false;
  std::string_view mask = temp_mask();
  size_t slash = mask.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  std::string_view dir = mask.substr(0, slash + 1);  // with its final '/'
  std::string_view name = path;
  if (name.substr(0, dir.size()) != dir) return false;
  // No component may climb out again.
  for (size_t at = dir.size() - 1; at < name.size();) {
    size_t next = name.find('/', at + 1);
    std::string_view part = name.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
    if (part == "..") return false;
    if (next == std::string_view::npos) break;
    at = next;
  }
  return true;
}

nv_as_client_t::nv_as_client_t(bool applies) noexcept {
  if (!applies || !g_state.client) return;
  const nv_client_identity_t& client = *g_state.client;
  int err = errno;
  if (set_groups(client.groups) == 0) {
    set_fsgid(client.gid);
    set_fsuid(client.uid);
    switched_ = true;
    if (current_fsgid() == client.gid && current_fsuid() == client.uid) {
      errno = err;
      return;
    }
  }
  // Not privileged to become the client: the access must not happen.
  ok_ = false;
  errno = EACCES;
}

nv_as_client_t::~nv_as_client_t() {
  if (!switched_) return;
  int err = errno;
  // The uid first: back to root, the capabilities to set the rest return.
  set_fsuid(g_state.own_uid);
  set_fsgid(g_state.own_gid);
  set_groups(g_state.own_groups);
  errno = err;
}

void nv_as_client_t::note_failure(const char* path) const noexcept {
  if (!g_state.client || g_state.refusal) return;
  if (ok_ && errno != EACCES && errno != EPERM) return;
  try {
    g_state.refusal = nv_refusal_t{g_state.client->uid, path != nullptr ? path : ""};
  } catch (...) {
  }
}

bool access_refused() noexcept { return g_state.refusal.has_value(); }

std::optional<nv_refusal_t> take_refusal() {
  std::optional<nv_refusal_t> refusal = std::move(g_state.refusal);
  g_state.refusal.reset();
  return refusal;
}

}  // namespace nv
