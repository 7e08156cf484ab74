#include "streamer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

#include "common/scan_error.h"

namespace nv {
namespace {

// Return value of a callback that failed; 0 stands for success.
constexpr uint32_t kFailure = 0xFFFFFFFF;
// What is copied at once when copy_file_range cannot be used.
constexpr size_t kCopyBuffer = 1 << 20;

nv::CallbackResult answer(uint32_t value) {
  nv::CallbackResult result;
  result.set_return_value(value);
  return result;
}

// Reads errno when called, so nothing that may change errno can come between the failed call and
// this one.
boost::system::system_error errno_error(const std::string& what) {
  return boost::system::system_error(
      boost::system::error_code(errno, boost::system::system_category()), what);
}

ScanError open_error(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return SE_NO_ACCESS;
    case ENOENT:
    case ENOTDIR:
      return SE_FILE_NOT_FOUND;
    case ENAMETOOLONG:
      return SE_NAME_TOO_LONG;
    case ELOOP:
      return SE_FILE_NOT_REGULAR;
    default:
      return SE_READ_ERROR;
  }
}

// Copies [offset, offset + size) of from into to at the same offset: in the
// kernel where it can, else through a buffer. False when the range could not
// be read whole (the file shrank or failed) or not be written.
bool copy_range(int from, int to, uint64_t offset, uint64_t size) {
  // Both offsets are passed explicitly, so the file positions of the two descriptors neither
  // matter nor move. offset and size advance together and always describe the part still to be
  // copied.
  while (size > 0) {
    loff_t in = static_cast<loff_t>(offset), out = in;
    const ssize_t n = ::copy_file_range(from, &in, to, &out, size, 0);
    if (n > 0) {
      offset += static_cast<uint64_t>(n);
      size -= static_cast<uint64_t>(n);
      continue;
    }
    // Zero means the source ended before the range did, so the file is shorter than it was when
    // its size was taken.
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // These errors say that the kernel cannot copy between these two files, so the loop below
    // takes over from the current offset. Other errors, such as a full disk, would meet the
    // buffered copy as well.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    break;
  }
  std::vector<char> buffer(size < kCopyBuffer ? size : kCopyBuffer);
  while (size > 0) {
    const size_t want = size < buffer.size() ? size : buffer.size();
    const ssize_t n = ::pread(from, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A write may take only part of the data, so it goes on from where it stopped before the next
    // read reuses the buffer.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(to, buffer.data() + done, static_cast<size_t>(n - done),
                                 static_cast<off_t>(offset) + done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
    offset += static_cast<uint64_t>(n);
    size -= static_cast<uint64_t>(n);
  }
  return true;
}

// Writes at a fixed offset without moving the file position and carries on after partial writes.
// Empty data succeeds without a write.
bool write_all(int fd, const std::string& data, uint64_t offset) {
  for (size_t done = 0; done < data.size();) {
    const ssize_t w =
        ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

// Takes the chosen directory, else TMPDIR, else /tmp, and makes it absolute. With /home/work as
// the current directory, scans/ becomes /home/work/scans. The result is never empty, and trailing
// slashes go so that names can be appended with one slash.
std::string stream_directory(const std::string& chosen) {
  std::string dir = chosen;
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    dir = tmp && *tmp ? tmp : "/tmp";
  }
  if (dir.front() != '/') {
    std::unique_ptr<char, decltype(&free)> cwd(::getcwd(nullptr, 0), &free);
    if (!cwd) throw errno_error("getcwd");
    dir = std::string(cwd.get()) + "/" + dir;
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace

// The file being scanned and its placeholder, both closed and the
// placeholder removed when this goes.
struct nv_streamer_t::object_t {
  nv_walk_entry_t entry;
  int fd = -1;
  bool own_fd = true;  // not the spool of standard input
  bool writable = false;
  struct stat st {};
  std::string placeholder;
  int placeholder_fd = -1;
  // What was fetched, as disjoint [first, last] ranges.
  std::map<uint64_t, uint64_t> fetched;
  uint64_t fetched_bytes = 0;
  uint64_t ranges = 0;
  uint64_t refetched = 0;  // bytes asked for a second time

  ~object_t() {
    if (placeholder_fd >= 0) ::close(placeholder_fd);
    if (!placeholder.empty()) ::unlink(placeholder.c_str());
    if (fd >= 0 && own_fd) ::close(fd);
  }

  // Records [first, last]; returns how many of its bytes were fetched before.
  uint64_t note(uint64_t first, uint64_t last) {
    uint64_t again = 0;
    // upper_bound() gives the first range that starts after first, so the one before it may still
    // reach into the new range or end right next to it; the walk then has to begin there.
    auto at = fetched.upper_bound(first);
    if (at != fetched.begin()) {
      auto before = std::prev(at);
      if (before->second + 1 >= first && before->first <= first) at = before;
    }
    uint64_t lo = first, hi = last;
    // Adding 1 also catches a range that starts just after last; at the largest value the addition
    // would wrap to 0, so it is left out there.
    while (at != fetched.end() && at->first <= (last == UINT64_MAX ? last : last + 1)) {
      const uint64_t a = std::max(at->first, first), b = std::min(at->second, last);
      // A range that only touches the new one has a greater than b and adds nothing to the count.
      if (a <= b) again += b - a + 1;
      lo = std::min(lo, at->first);
      hi = std::max(hi, at->second);
      at = fetched.erase(at);
    }
    fetched.emplace(lo, hi);
    return again;
  }
};

nv_streamer_t::nv_streamer_t(boost::asio::io_context& io, const nv_scan_options_t& options,
                             nv_printer_t& printer, nv_progress_t& progress)
    : io_(io), options_(options), printer_(printer), progress_(progress) {}

nv_streamer_t::~nv_streamer_t() {
  // The object may borrow stdin_fd_ without owning it, so it goes first and the descriptor is
  // closed once, here.
  object_.reset();
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
}

void nv_streamer_t::prepare() {
  dir_ = stream_directory(options_.stream_dir);
  bool named = false;
  for (const auto& path : options_.paths) named = named || path == "-";
  if (!named) return;
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
    // A redirected file is read where it is, like any other.
    stdin_fd_ = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    if (stdin_fd_ < 0) throw errno_error("dup");
    // The duplicate shares its position with standard input, but copy_range() reads at absolute
    // offsets, so the file is scanned from its start wherever that position is.
    return;
  }
  // Nobody else may see the spool: unnamed where the kernel allows it.
  stdin_fd_ = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Some file systems do not support O_TMPFILE. The fallback creates a named file and unlinks it
  // at once; the data lives on through the descriptor and goes when that is closed.
  if (stdin_fd_ < 0) {
    std::string name = dir_ + "/nivex-scan-stdin-XXXXXX";
    stdin_fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (stdin_fd_ < 0) throw errno_error("spool standard input in " + dir_);
    ::unlink(name.c_str());
  }
  // The whole input is stored before the scan starts, because the engine may ask for regions in
  // any order and the size has to be known for the placeholder, neither of which a pipe allows.
  std::vector<char> buffer(kCopyBuffer);
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw errno_error("read standard input");
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(stdin_fd_, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) throw errno_error("spool standard input");
      done += w;
    }
  }
}

void nv_streamer_t::connect() { link_ = nv_daemon_link_t::connect(io_, options_.socket, *this); }

bool nv_streamer_t::run() {
  // The pending wait counts as work for the event loop, so io_.run() would not return by itself
  // until finish() cancels it.
  signals_.emplace(io_, SIGINT, SIGTERM);
  signals_->async_wait(
      [this](const boost::system::error_code& ec, int signal) { on_signal(ec, signal); });
  // Sends the first call before the loop starts; if no file can be started, this already finishes
  // the run.
  next();
  io_.run();
  progress_.clear();
  return !lost_ && signal_ == 0;
}

void nv_streamer_t::say(const std::string& text) {
  progress_.clear();
  // Results are buffered on stdout, so they are flushed first to keep their order with this
  // message when both go to one terminal.
  std::fflush(stdout);
  std::fprintf(stderr, "nivex-scan: %s\n", text.c_str());
}

void nv_streamer_t::finish() {
  // finished_ is set first so that the handlers still to run, the cancelled signal wait among
  // them, return without doing anything. Resetting object_ removes the placeholder even when a
  // scan is cut short.
  finished_ = true;
  object_.reset();
  if (signals_) signals_->cancel();
  if (link_) link_->close();
}

void nv_streamer_t::on_signal(const boost::system::error_code& ec, int signal) {
  // Cancelling the wait in finish() also calls this handler, with an error code and no signal.
  if (ec || finished_) return;
  signal_ = signal;
  finish();
  // Ends the loop without waiting for handlers that are still queued, so the program reacts to the
  // signal promptly.
  io_.stop();
}

// Goes through the paths in their given order with a separate walker for each, so that standard
// input can stand between two directories: for a, -, b the files of a come first, then the input,
// then those of b.
std::optional<nv_walk_entry_t> nv_streamer_t::next_entry() {
  for (;;) {
    if (walker_ && !walker_->done()) {
      if (auto entry = walker_->next()) return entry;
      // The walker may yield nothing in a step and still not be done, so an empty result alone
      // does not end this root.
      continue;
    }
    walker_.reset();
    if (next_root_ == options_.paths.size()) return std::nullopt;
    const std::string& root = options_.paths[next_root_++];
    if (root == "-") return nv_walk_entry_t{"-", "-"};
    walker_ =
        std::make_unique<nv_walker_t>(std::vector<std::string>{root}, options_.excludes,
                                      options_.follow, static_cast<nv_walk_delegate_t&>(*this));
  }
}

// Files that cannot be opened are passed over in this loop, so a long row of them does not deepen
// the stack. It returns as soon as one call is sent; end_file() calls it again when the answer is
// in.
void nv_streamer_t::next() {
  while (!finished_) {
    std::optional<nv_walk_entry_t> entry = next_entry();
    if (!entry) return finish();
    ++found_;
    if (start(*entry)) return;
  }
}

void nv_streamer_t::start_session() {
  // Each new session gets the next number, so a late message for a session that has ended does not
  // match session_ and is dropped.
  session_ = ++last_session_;
  nv::ShellToEngine message;
  message.set_session_id(session_);
  nv::StartSession* start = message.mutable_start_session();
  start->mutable_environment()->set_host_system(1);
  start->mutable_environment()->set_shell_version(1);
  start->mutable_environment()->set_os_type(1);
  // Only these two callbacks are announced, and they are the ones serve() handles; a callback
  // added there has to be declared here too.
  start->mutable_supported_callbacks()->set_region_fault(true);
  start->mutable_supported_callbacks()->set_region_update(true);
  // The queues of path scans: HIGH 0, MEDIUM 4, LOW 7; sessions use 1 to 8.
  switch (options_.priority) {
    case se::HIGH:
      start->set_priority(1);
      break;
    case se::MEDIUM:
      start->set_priority(4);
      break;
    case se::LOW:
      start->set_priority(7);
      break;
  }
  send_shell(message);
}

// Stamps the current session on the message and moves its content out, so the caller must not use
// the message afterwards. session_ must be set before this is called.
void nv_streamer_t::send_shell(nv::ShellToEngine& message) {
  se::ClientMessage wrapped;
  wrapped.set_tag(se::ClientMessage::REMOTE_SHELL_MESSAGE);
  message.set_session_id(session_);
  *wrapped.mutable_shell_message() = std::move(message);
  link_->send(wrapped);
}

// The object is built in a local pointer, so every early return or exception closes its
// descriptors and removes the placeholder through its destructor. It becomes object_ only when all
// of it is ready.
bool nv_streamer_t::start(const nv_walk_entry_t& entry) {
  auto object = std::make_unique<object_t>();
  object->entry = entry;
  if (entry.absolute == "-") {
    object->fd = stdin_fd_;
    object->own_fd = false;
  } else {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; the check below then turns such files away.
    const int flags = O_NOCTTY | O_CLOEXEC | O_NONBLOCK;
    // Cures are written through the descriptor the bytes came from.
    if (options_.request.cure()) {
      object->fd = ::open(entry.absolute.c_str(), O_RDWR | flags);
      object->writable = object->fd >= 0;
    }
    // A file that cannot be opened for writing is still scanned, but writable stays false, so
    // update() refuses the engine's writes.
    if (object->fd < 0) object->fd = ::open(entry.absolute.c_str(), O_RDONLY | flags);
    if (object->fd < 0) {
      printer_.error(entry.shown, open_error(errno));
      return false;
    }
  }
  // The check uses the open descriptor, not the path, so it holds for the very file that will be
  // read even if the name is replaced meanwhile.
  if (::fstat(object->fd, &object->st) != 0 || !S_ISREG(object->st.st_mode)) {
    printer_.error(entry.shown, S_ISREG(object->st.st_mode) ? SE_READ_ERROR : SE_FILE_NOT_REGULAR);
    return false;
  }
  std::string name = dir_ + "/nivex-scan-XXXXXX";
  // Private to this user: the daemon opens it with this client's rights.
  object->placeholder_fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (object->placeholder_fd < 0) throw errno_error("create a placeholder in " + dir_);
  // The name is stored only after the file exists, because the destructor unlinks whatever is
  // named here.
  object->placeholder = name;
  // Extending an empty file leaves a hole, so on most file systems even a very large placeholder
  // takes almost no space until fault() fills parts of it.
  if (::ftruncate(object->placeholder_fd, object->st.st_size) != 0)
    throw errno_error("size the placeholder " + name);

  object_ = std::move(object);
  // The session is opened with the first file and again after an alarm has set session_ to 0; it
  // must precede the call, which carries its number.
  if (session_ == 0) start_session();
  // While a walker is active or paths remain, the number of files found is not final.
  progress_.update(printer_.totals().files, found_,
                   walker_ != nullptr || next_root_ < options_.paths.size(),
                   printer_.totals().bytes, entry.shown);

  const se::ScanFileRequest& r = options_.request;
  nv::ShellToEngine message;
  nv::ScanSparseFile* call = message.mutable_call()->mutable_scan_sparse_file();
  call->set_id(object_->placeholder);
  // The name the report carries, as a scan by path would.
  call->set_orig_path(entry.absolute);
  call->mutable_inode_info()->set_size(static_cast<uint64_t>(object_->st.st_size));
  call->mutable_inode_info()->set_timestamp(static_cast<uint64_t>(object_->st.st_mtime));
  call->mutable_inode_info()->set_attributes(object_->st.st_mode);
  nv::ScanOptions* o = call->mutable_scan_options();
  // The request and the session use different message types, so the options are copied one by one;
  // an option missing here has no effect on a streamed scan.
  o->set_scan_timeout_ms(r.scan_timeout_ms());
  o->set_cure(r.cure());
  o->set_heuristic_analysis(r.heuristic_analysis());
  o->set_packer_max_level(r.packer_max_level());
  o->set_archive_max_level(r.archive_max_level());
  o->set_mail_max_level(r.mail_max_level());
  o->set_container_max_level(r.container_max_level());
  o->set_max_compression_ratio(r.max_compression_ratio());
  o->set_max_size_to_extract(r.max_size_to_extract());
  o->set_list_clean_items(r.list_clean_items());
  o->set_shell_trace(r.shell_trace());
  o->set_report_component_info(r.report_component_info());
  send_shell(message);
  return true;
}

void nv_streamer_t::on_server_message(const se::ServerMessage& message) {
  // After finish() or between files there is no object to serve, and the functions below use
  // object_ without checking it.
  if (finished_ || message.tag() != se::ServerMessage::REMOTE_ENGINE_MESSAGE || !object_) return;
  const nv::EngineToShell& engine = message.engine_message();
  if (engine.session_id() != session_) return;
  switch (engine.kind_case()) {
    case nv::EngineToShell::kCallback: {
      nv::ShellToEngine reply;
      *reply.mutable_callback_result() = serve(engine.callback());
      send_shell(reply);
      return;
    }
    case nv::EngineToShell::kCallResult:
      if (!engine.call_result().has_scan_sparse_file())
        return end_file(nullptr, nullptr, SE_UNEXPECTED_ERROR);
      // The pointers lead into the received message and are valid only during this call;
      // end_file() is done with them before it starts the next file.
      return end_file(&engine.call_result().scan_sparse_file().scan_report(),
                      engine.call_result().scan_sparse_file().has_inode_info()
                          ? &engine.call_result().scan_sparse_file().inode_info()
                          : nullptr,
                      SE_UNEXPECTED_ERROR);
    case nv::EngineToShell::kAlarm:
      // The session is gone: a time-out or a failed engine child brings the
      // report, a refusal nothing.
      session_ = 0;
      return end_file(engine.alarm().has_scan_report() ? &engine.alarm().scan_report() : nullptr,
                      nullptr, SE_ENGINE_ERROR);
    default:
      return;
  }
}

nv::CallbackResult nv_streamer_t::serve(const nv::Callback& callback) {
  switch (callback.callback_case()) {
    case nv::Callback::kRegionFault:
      return fault(callback.region_fault());
    case nv::Callback::kRegionUpdate:
      return update(callback.region_update());
    default:
      // Never declared; the daemon serves the others itself.
      return answer(kFailure);
  }
}

nv::CallbackResult nv_streamer_t::fault(const nv::RegionFault& fault) {
  object_t& o = *object_;
  const uint64_t size = static_cast<uint64_t>(o.st.st_size);
  nv::CallbackResult result = answer(0);
  nv::RegionFaultResult* swapped = result.mutable_region_fault();
  for (const nv::Region& region : fault.missed_region()) {
    const uint64_t first = region.offset();
    // A region that is empty or starts past the end has nothing to copy and is left out of the
    // answer; it is not a failure.
    if (region.size() == 0 || first >= size) continue;
    // The last region is cut at the end of the file: for a size of 10000, a request for 8192+4096
    // copies 1808 bytes. The comparison above ensures that the subtraction does not wrap.
    const uint64_t count = std::min(region.size(), size - first);
    if (!copy_range(o.fd, o.placeholder_fd, first, count)) {
      // The engine's read fails and the report says so.
      if (options_.verbose)
        say(o.entry.shown + ": cannot read " + std::to_string(first) + "+" + std::to_string(count));
      // One failed region fails the whole callback, and the list built so far is dropped with
      // result.
      return answer(kFailure);
    }
    // note() takes an inclusive end, hence the minus 1; count is at least 1 here.
    o.refetched += o.note(first, first + count - 1);
    o.fetched_bytes += count;
    ++o.ranges;
    if (options_.verbose)
      say(o.entry.shown + ": fetched " + std::to_string(first) + "+" + std::to_string(count));
    // Reported after the copy, so the placeholder already holds the bytes when the engine is told
    // that they are there.
    nv::Region* given = swapped->add_swapped_in_region();
    given->set_offset(first);
    given->set_size(count);
  }
  return result;
}

nv::CallbackResult nv_streamer_t::update(const nv::RegionUpdate& update) {
  object_t& o = *object_;
  const std::string range =
      std::to_string(update.offset()) + "+" + std::to_string(update.buf().size());
  // Without --cure the file stays as it is, and the engine learns that its
  // write did not go through.
  if (!options_.request.cure() || !o.writable || !write_all(o.fd, update.buf(), update.offset())) {
    if (options_.verbose) say(o.entry.shown + ": not written " + range);
    return answer(kFailure);
  }
  if (options_.verbose) say(o.entry.shown + ": wrote " + range);
  return answer(0);
}

void nv_streamer_t::end_file(const ScanReport* report, const nv::InodeInfo* inode,
                             ScanError error) {
  // Taking the object out leaves object_ empty, so next() can put the following file there, and
  // the cleanup no longer depends on this member.
  std::unique_ptr<object_t> object = std::move(object_);
  object_t& o = *object;
  // The size and time are compared with those taken in start(). A cure that makes a file of 5000
  // bytes into one of 4200 needs the truncation, since region updates can overwrite bytes but not
  // remove them.
  if (inode && o.writable) {
    // The cure changed the object's size or time.
    if (inode->size() != static_cast<uint64_t>(o.st.st_size) &&
        ::ftruncate(o.fd, static_cast<off_t>(inode->size())) != 0)
      say(o.entry.shown + ": cannot truncate after the cure: " + std::strerror(errno));
    if (inode->timestamp() != static_cast<uint64_t>(o.st.st_mtime)) {
      // UTIME_OMIT leaves the access time alone. The modification time is set in whole seconds and
      // after the truncation, which would change it again.
      const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(inode->timestamp()), 0}};
      ::futimens(o.fd, times);
    }
  }
  // Deletion goes by path, so standard input, which has none, is excluded through own_fd; writable
  // also implies that curing was asked for.
  if (report && report->cured_by_deletion() && o.writable && o.own_fd &&
      ::unlink(o.entry.absolute.c_str()) != 0)
    say(o.entry.shown + ": cannot delete after the cure: " + std::strerror(errno));
  if (options_.verbose) {
    say(o.entry.shown + ": fetched " + std::to_string(o.fetched_bytes) + " of " +
        std::to_string(o.st.st_size) + " bytes in " + std::to_string(o.ranges) + " ranges" +
        (o.refetched ? ", " + std::to_string(o.refetched) + " bytes of them twice" : ""));
  }
  // o refers into the object, so the name is copied before the reset destroys it.
  const std::string shown = o.entry.shown;
  object.reset();  // the placeholder goes before the answer is shown
  progress_.clear();
  if (report) {
    printer_.report(shown, *report);
  } else {
    printer_.error(shown, error);
  }
  // Comes last because it replaces object_ and may end the run.
  next();
}

void nv_streamer_t::on_link_error(const boost::system::error_code& ec) {
  if (finished_) return;
  const bool closed = ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  say(closed ? "the daemon closed the connection"
             : "connection to the daemon failed: " + ec.message());
  // Makes run() return false. The file in progress gets no line of its own, and finish() removes
  // its placeholder.
  lost_ = true;
  finish();
}

// Only reports the path; the walk and the run go on.
void nv_streamer_t::on_walk_error(const std::string& shown, ScanError error) {
  progress_.clear();
  printer_.error(shown, error);
}

void nv_streamer_t::on_walk_skip(const std::string& shown, const char* why) {
  progress_.clear();
  printer_.note(shown, why);
}

}  // namespace nv
