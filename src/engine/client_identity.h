#pragma once
// Whose rights decide the file-system accesses the callbacks make for a
// client. The daemon runs as root and any local user may connect, so each
// object a client names (the scanned path and whatever the engine does to it,
// a boot scan's devices) is opened, created, renamed or deleted with that
// client's file-system identity: the kernel then decides at the moment of
// each access exactly as it would for the client itself. The engine's own
// temporary files stay the daemon's.
//
// The identity is process-wide like the current scan unit: a unit sets it
// before it starts the engine and clears it afterwards. Accesses take it on
// the calling thread only (fsuid, fsgid and supplementary groups are set with
// the raw system calls, which change one thread), and give it back at once.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace nv {

struct nv_client_identity_t {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// The client of the scan now running; none (or a client of uid 0) is served
// with the daemon's own rights. Clears the refusal noted for the last client.
void set_client_identity(const std::optional<nv_client_identity_t>& client);

// Whether accesses for the current client take its identity.
bool client_confined() noexcept;

// Whether path is one of the engine's temporary files: lexically inside the
// temporary directory of set_temp_mask, without "..". Those stay the daemon's.
bool is_daemon_path(const char* path) noexcept;

// For its scope, accesses on this thread carry the client's identity, when a
// confined client is set and `applies`. ok() is false when the identity could
// not be taken (a daemon without the privilege to change it, serving another
// user): the caller must then refuse the access, with errno EACCES.
class nv_as_client_t {
 public:
  explicit nv_as_client_t(bool applies = true) noexcept;
  ~nv_as_client_t();
  nv_as_client_t(const nv_as_client_t&) = delete;
  nv_as_client_t& operator=(const nv_as_client_t&) = delete;

  bool ok() const noexcept { return ok_; }
  // After a failed access: an EACCES or EPERM under the client's identity is
  // noted as a refusal of path (the first one per scan is kept).
  void note_failure(const char* path) const noexcept;

 private:
  bool switched_ = false;
  bool ok_ = true;
};

// The first path refused to the confined client since set_client_identity,
// with that client's uid; taken once.
struct nv_refusal_t {
  uid_t uid;
  std::string path;
};
std::optional<nv_refusal_t> take_refusal();
// Whether an access was refused to the confined client and not yet taken.
bool access_refused() noexcept;

}  // namespace nv
