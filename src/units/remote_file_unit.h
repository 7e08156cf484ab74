#pragma once
// nv_remote_file_unit_t: the engine's callbacks during a sparse scan. The
// engine sees the client's object under the client's name (orig_path) and
// reads it from the placeholder through the sparse file, which asks the
// client for missing regions and tells it what the engine wrote; the engine's
// temporary files are plain local files. Findings and trace lines go to an
// inner file unit, which drives the scan and feeds the report builder; every
// other callback goes to the client as the remote shell sends it.
//
// Created on the scanner thread by the sparse scan job and run once there;
// it is the forwarding callbacks' handler for its whole life (remote shell).
// Every operation runs on that thread. delegate, engine, builder, environment
// and supported must outlive the unit.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/client_identity.h"
#include "engine/engine_api.h"
#include "remote_engine.pb.h"
#include "units/basic_digest.h"
#include "units/file_unit.h"
#include "units/remote_shell.h"
#include "units/sparse_file.h"

namespace nv {

class nv_remote_file_unit_t : public nv_sparse_file_t::delegate_t, public nv_remote_shell_t {
 public:
  nv_remote_file_unit_t(nv_remote_shell_t::delegate_t& delegate, nv_engine_api_t& engine,
                        nv_basic_digest_t& builder, const nv::ScanSparseFile& call,
                        const nv::Environment& environment, const nv::SupportedCallbacks& supported);
  ~nv_remote_file_unit_t() override;

  // The client whose rights open the placeholder; none: the daemon's own.
  void set_client(std::optional<nv_client_identity_t> client);
  // Scans the object. Errors become the report's error; never throws.
  void run();

  uint32_t create_file(const char* name) override;
  uint32_t open_file(const char* name, uint32_t mode) override;
  uint32_t close_file(uint32_t handle) override;
  uint32_t read_file(uint32_t handle, void* buffer, uint32_t size) override;
  uint32_t write_file(uint32_t handle, const void* data, uint32_t size) override;
  uint32_t seek_to_start(uint32_t handle) override;
  uint32_t seek_to_end(uint32_t handle) override;
  uint32_t seek_from_start(uint32_t handle, int32_t offset) override;
  uint32_t seek_from_curr(uint32_t handle, int32_t offset) override;
  uint32_t seek_from_end(uint32_t handle, int32_t offset) override;
  uint32_t get_file_size(uint32_t handle) override;
  uint32_t rename_file(const char* from, const char* to) override;
  uint32_t set_file_size(uint32_t handle, uint32_t size) override;
  uint32_t delete_file(const char* name) override;
  uint32_t get_file_date_time(uint32_t handle, uint16_t* date, uint16_t* time) override;
  uint32_t set_file_date_time(uint32_t handle, uint16_t date, uint16_t time) override;
  uint32_t get_file_attrib(const char* name) override;
  uint32_t set_file_attrib(const char* name, uint32_t attributes) override;
  uint32_t open_tmp_file(char* name_buffer) override;
  uint32_t print_packer(const char* name, uint32_t code) override;
  uint32_t print_virus(const char* name, uint32_t type) override;
  uint32_t prompt_on(uint32_t prompt) override;
  uint32_t print_str(const char* text) override;

  std::vector<nv::Region> region_fault(const std::vector<nv::Region>& missing) override;
  void region_update(uint64_t offset, const void* data, uint64_t size) override;

 private:
  // How a handle was opened; the engine's mode numbers.
  enum class access_t : uint32_t {
    read = 0,        // reads only
    write = 1,       // writes only
    read_write = 2,  // both
  };
  struct entry_t {
    uint64_t position = 0;
    access_t access = access_t::read;
    std::shared_ptr<nv_file_t> file;
  };

  void scan();
  int open_placeholder() const;
  void report_changes();
  void drop_handles();
  bool is_object(const char* name) const;
  bool in_temp_dir(const char* name) const;
  uint32_t add_handle(access_t access, std::shared_ptr<nv_file_t> file);
  entry_t& entry(uint32_t handle);
  std::shared_ptr<nv_file_t> open_dense(const char* name, int flags);
  uint32_t seek(uint32_t handle, int64_t position);

  nv_basic_digest_t& builder_;
  const std::string placeholder_;
  const nv::InodeInfo initial_inode_;
  const bool shell_trace_;
  const std::vector<nv::Region> regions_;
  const nv::Environment& environment_;
  const nv::SupportedCallbacks& supported_;
  std::string object_path_;
  std::optional<nv_client_identity_t> client_;
  nv_file_unit_t inner_;
  std::map<uint32_t, entry_t> handles_;
  std::shared_ptr<nv_sparse_file_t> sparse_;
  bool deleted_ = false;
  bool modified_ = false;
  uint32_t attributes_;
};

}  // namespace nv
