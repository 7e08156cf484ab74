#pragma once
// nv_file_t: a file the remote file unit serves to the engine, open on one
// descriptor that it owns (closed when the object goes). nv_dense_file_t is
// a plain local file (the engine's temporary files); nv_sparse_file_t
// (sparse_file.h) is the placeholder of a sparse scan.
//
// Used only on the scanner thread. Failures are thrown as system errors
// whose operation text names the call ("pread", "pwrite", "fstat", ...).

#include <cstdint>

namespace nv {

class nv_file_t {
 public:
  // Takes fd over; it must be close-on-exec.
  explicit nv_file_t(int fd) : fd_(fd) {}
  virtual ~nv_file_t();
  nv_file_t(const nv_file_t&) = delete;
  nv_file_t& operator=(const nv_file_t&) = delete;

  // Reads until size bytes or the end of the file; returns the bytes read.
  virtual uint64_t read(void* buffer, uint64_t size, uint64_t offset);
  // Writes all size bytes.
  virtual void write(const void* data, uint64_t size, uint64_t offset);
  virtual void truncate(uint64_t size) = 0;
  // Modification time, seconds since the epoch.
  virtual int64_t mtime() = 0;
  virtual void set_mtime(int64_t seconds) = 0;

  uint64_t size() const;

 protected:
  int fd() const { return fd_; }

 private:
  int fd_;
};

class nv_dense_file_t : public nv_file_t {
 public:
  using nv_file_t::nv_file_t;

  void truncate(uint64_t size) override;
  int64_t mtime() override;
  // Temporary files keep the time the system gives them: std::runtime_error
  // "Not supported".
  void set_mtime(int64_t seconds) override;
};

}  // namespace nv
