/*
 * Plays the client's side of engine sessions and answers the callbacks that arrive while a call
 * runs. After session_client_t::start, run sends a call and serve reads messages until the call
 * ends, passing each callback to the test's answer function and sending its result back. That
 * function can rely on local_server_t, which works on real files and a disk image, or on
 * placeholder_t, which fills a sparse copy of an object region by region. The builders at the end
 * make the matching calls and callback sets.
 */
#include "support/session_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace nv::test {
namespace {

// The failure value of every callback answered here: -1 as an unsigned 32-bit number.
constexpr uint32_t kFailure = 0xFFFFFFFF;

nv::CallbackResult value(uint32_t return_value) {
  nv::CallbackResult result;
  result.set_return_value(return_value);
  return result;
}

// Turns a system call's return into a callback value: -1 becomes kFailure, a count or an offset
// passes through.
uint32_t done(long rc) { return rc < 0 ? kFailure : static_cast<uint32_t>(rc); }

}  // namespace

// Goes through pointers to the setters and switches each one on. The two region callbacks are left
// out; sparse_callbacks adds them for sparse scans.
nv::SupportedCallbacks all_file_callbacks() {
  nv::SupportedCallbacks s;
  for (auto set :
       {&nv::SupportedCallbacks::set_create_file, &nv::SupportedCallbacks::set_open_file,
        &nv::SupportedCallbacks::set_close_file, &nv::SupportedCallbacks::set_read_file,
        &nv::SupportedCallbacks::set_write_file, &nv::SupportedCallbacks::set_seek_to_start,
        &nv::SupportedCallbacks::set_seek_to_end, &nv::SupportedCallbacks::set_seek_from_start,
        &nv::SupportedCallbacks::set_seek_from_curr, &nv::SupportedCallbacks::set_seek_from_end,
        &nv::SupportedCallbacks::set_get_file_size, &nv::SupportedCallbacks::set_rename_file,
        &nv::SupportedCallbacks::set_set_file_size, &nv::SupportedCallbacks::set_delete_file,
        &nv::SupportedCallbacks::set_get_file_date_time,
        &nv::SupportedCallbacks::set_get_file_attrib, &nv::SupportedCallbacks::set_open_tmp_file,
        &nv::SupportedCallbacks::set_read_sect, &nv::SupportedCallbacks::set_write_sect,
        &nv::SupportedCallbacks::set_read_sect_lba, &nv::SupportedCallbacks::set_write_sect_lba,
        &nv::SupportedCallbacks::set_get_disk_info, &nv::SupportedCallbacks::set_get_hdd_num,
        &nv::SupportedCallbacks::set_print_packer, &nv::SupportedCallbacks::set_print_virus,
        &nv::SupportedCallbacks::set_prompt_on, &nv::SupportedCallbacks::set_print_str,
        &nv::SupportedCallbacks::set_get_proc_name})
    (s.*set)(true);
  return s;
}

local_server_t::local_server_t(std::string temp_dir, std::string image, uint32_t sector_size)
    : temp_dir_(std::move(temp_dir)), image_(std::move(image)), sector_size_(sector_size) {}

// Closes what the engine left open, for instance when a test stops answering in the middle of a
// call.
local_server_t::~local_server_t() {
  for (const auto& [handle, fd] : open_) ::close(fd);
}

nv::CallbackResult local_server_t::serve(const nv::Callback& c) {
  // An unknown handle gives -1, so the system call that follows fails with EBADF and the engine
  // gets kFailure. A number that was never handed out thus cannot reach the test's own
  // descriptors, such as its socket.
  auto fd_of = [this](uint32_t handle) {
    auto found = open_.find(handle);
    return found != open_.end() ? found->second : -1;
  };
  // The handle given to the engine is the descriptor's own number. A failed open is not recorded.
  auto keep = [this](int fd) {
    if (fd < 0) return kFailure;
    open_[static_cast<uint32_t>(fd)] = fd;
    return static_cast<uint32_t>(fd);
  };
  // Reads sectors, or writes them when data is given, opening the image anew each time. With
  // 512-byte sectors, first = 2 and count = 2 read 1024 bytes at offset 1024. A read across the
  // end of the image succeeds with fewer bytes. A write takes its length from data, not from
  // count, and its caller uses only the return value. Without an image the open fails, which gives
  // kFailure.
  auto sectors = [this](uint64_t first, uint32_t count, const std::string* data) {
    int fd = ::open(image_.c_str(), data != nullptr ? O_WRONLY : O_RDONLY);
    std::string buffer(uint64_t{count} * sector_size_, '\0');
    ssize_t n = -1;
    if (fd >= 0) {
      n = data != nullptr ? ::pwrite(fd, data->data(), data->size(), first * sector_size_)
                          : ::pread(fd, buffer.data(), buffer.size(), first * sector_size_);
      ::close(fd);
    }
    buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return std::make_pair(n >= 0 ? 0u : kFailure, buffer);
  };
  static constexpr int kModes[] = {O_RDONLY, O_WRONLY, O_RDWR};
  switch (c.callback_case()) {
    case nv::Callback::kOpenFile:
      // The mode is an index into kModes, so it is checked before the lookup; 2 opens for reading
      // and writing.
      return value(c.open_file().mode() > 2
                       ? kFailure
                       : keep(::open(c.open_file().file().c_str(), kModes[c.open_file().mode()])));
    case nv::Callback::kCreateFile:
      return value(keep(::open(c.create_file().file().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600)));
    case nv::Callback::kOpenTmpFile: {
      std::string name = temp_dir_ + "/engine-XXXXXX";
      // mkstemp puts the final name into the string in place, so name is copied into the result
      // only afterwards. The engine needs it to rename or delete the file later.
      nv::CallbackResult result = value(keep(::mkstemp(name.data())));
      result.mutable_open_tmp_file()->set_file(name);
      return result;
    }
    case nv::Callback::kCloseFile: {
      int fd = fd_of(c.close_file().file());
      // The handle is forgotten along with the close. Otherwise the destructor would close the
      // number again, by then perhaps in use for another file.
      open_.erase(c.close_file().file());
      return value(fd < 0 ? kFailure : done(::close(fd)));
    }
    case nv::Callback::kReadFile: {
      std::string buffer(c.read_file().size(), '\0');
      ssize_t n = ::read(fd_of(c.read_file().file()), buffer.data(), buffer.size());
      // Cut to what was really read: at end of file the engine gets the value 0 and an empty
      // buffer, on an error kFailure and an empty buffer.
      buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
      nv::CallbackResult result = value(done(n));
      result.mutable_read_file()->set_buf(buffer);
      return result;
    }
    case nv::Callback::kWriteFile: {
      const std::string& buf = c.write_file().buf();
      return value(done(::write(fd_of(c.write_file().file()), buf.data(), buf.size())));
    }
    case nv::Callback::kSeekToStart:
      return value(done(::lseek(fd_of(c.seek_to_start().file()), 0, SEEK_SET)));
    case nv::Callback::kSeekToEnd:
      return value(done(::lseek(fd_of(c.seek_to_end().file()), 0, SEEK_END)));
    case nv::Callback::kSeekFromStart:
      return value(done(::lseek(fd_of(c.seek_from_start().file()), c.seek_from_start().offset(), SEEK_SET)));
    case nv::Callback::kSeekFromCurr:
      return value(done(::lseek(fd_of(c.seek_from_curr().file()), c.seek_from_curr().offset(), SEEK_CUR)));
    case nv::Callback::kSeekFromEnd:
      return value(done(::lseek(fd_of(c.seek_from_end().file()), c.seek_from_end().offset(), SEEK_END)));
    case nv::Callback::kGetFileSize: {
      struct stat st {};
      return value(::fstat(fd_of(c.get_file_size().file()), &st) == 0
                       ? static_cast<uint32_t>(st.st_size)
                       : kFailure);
    }
    case nv::Callback::kSetFileSize:
      return value(done(::ftruncate(fd_of(c.set_file_size().file()), c.set_file_size().size())));
    case nv::Callback::kRenameFile:
      return value(done(::rename(c.rename_file().src_file().c_str(), c.rename_file().dest_file().c_str())));
    case nv::Callback::kDeleteFile:
      return value(done(::unlink(c.delete_file().file().c_str())));
    case nv::Callback::kGetFileDateTime: {
      nv::CallbackResult result = value(0);
      result.mutable_get_file_date_time()->set_date(0);
      result.mutable_get_file_date_time()->set_time(0);
      return result;
    }
    case nv::Callback::kGetFileAttrib: {
      struct stat st {};
      // The whole st_mode is returned, file type included: a regular file with mode 0644 gives
      // 0100644.
      return value(::stat(c.get_file_attrib().file().c_str(), &st) == 0 ? st.st_mode : kFailure);
    }
    case nv::Callback::kGetDiskInfo: {
      // Only the return value tells whether there is a disk. The geometry is fixed and does not
      // follow the size of the image.
      nv::CallbackResult result = value(image_.empty() ? kFailure : 0);
      nv::GetDiskInfoResult* info = result.mutable_get_disk_info();
      info->set_heads(255);
      info->set_cylinders(1);
      info->set_sectors(63);
      info->set_sector_size(sector_size_);
      return result;
    }
    case nv::Callback::kGetHddNum:
      // Counts one disk as soon as an image path was given; whether the file opens shows only when
      // sectors are read or written.
      return value(image_.empty() ? 0 : 1);
    case nv::Callback::kReadSectLba: {
      auto [rc, data] = sectors(c.read_sect_lba().sector(), c.read_sect_lba().number(), nullptr);
      nv::CallbackResult result = value(rc);
      result.mutable_read_sect_lba()->set_data(data);
      return result;
    }
    case nv::Callback::kWriteSectLba:
      return value(
          sectors(c.write_sect_lba().sector(), c.write_sect_lba().number(), &c.write_sect_lba().data())
              .first);
    case nv::Callback::kPrintVirus:
      viruses_.push_back(c.print_virus().name());
      return value(0);
    case nv::Callback::kPrintPacker:
      return value(1);
    case nv::Callback::kPromptOn:
      // Only prompt 0 can be answered with 1, and only with cure_ set; other prompts get 0.
      return value(c.prompt_on().prompt() == 0 && cure_ ? 1 : 0);
    case nv::Callback::kPrintStr:
      return value(0);
    default:
      // read_sect, write_sect and get_proc_name end here: all_file_callbacks announces them, but
      // this server answers them with a failure.
      return value(kFailure);
  }
}

session_client_t::session_client_t(const std::string& socket_path) : link_(socket_path) {}

// Only sends; no reply is awaited here. The priority field is left untouched when none is given,
// so a test can also start a session without one.
void session_client_t::start(uint32_t id, const nv::SupportedCallbacks& supported,
                             std::optional<int32_t> priority) {
  se::ClientMessage message = shell(id);
  nv::StartSession* start = message.mutable_shell_message()->mutable_start_session();
  start->mutable_environment()->set_host_system(1);
  start->mutable_environment()->set_shell_version(1);
  start->mutable_environment()->set_os_type(1);
  *start->mutable_supported_callbacks() = supported;
  if (priority) start->set_priority(*priority);
  link_.send(message);
}

void session_client_t::send_call(uint32_t id, const nv::Call& call) {
  se::ClientMessage message = shell(id);
  *message.mutable_shell_message()->mutable_call() = call;
  link_.send(message);
}

void session_client_t::send_callback_result(uint32_t id, const nv::CallbackResult& result) {
  se::ClientMessage message = shell(id);
  *message.mutable_shell_message()->mutable_callback_result() = result;
  link_.send(message);
}

void session_client_t::send_alarm(uint32_t id) {
  se::ClientMessage message = shell(id);
  // Calling the mutable accessor is enough to mark the alarm as present; it carries no fields of
  // its own here.
  message.mutable_shell_message()->mutable_alarm();
  link_.send(message);
}

// Skips messages with other tags. Each receive gets the full deadline again, so it limits the wait
// for one message, not the whole call when others come in between.
std::optional<nv::EngineToShell> session_client_t::next(std::chrono::seconds deadline) {
  for (;;) {
    auto message = link_.receive(deadline);
    if (!message) return std::nullopt;
    if (message->tag() == se::ServerMessage::REMOTE_ENGINE_MESSAGE) return message->engine_message();
  }
}

call_outcome_t session_client_t::run(uint32_t id, const nv::Call& call, const answer_t& answer) {
  send_call(id, call);
  return serve(id, answer);
}

// Ends in one of four ways: with the call's result, with an alarm, when answer returns nullopt, or
// when next has nothing more to give. In the last two cases the outcome has neither result nor
// alarm. Incoming messages are not compared with id, which serves only to address the answers.
call_outcome_t session_client_t::serve(uint32_t id, const answer_t& answer) {
  call_outcome_t outcome;
  while (auto message = next()) {
    if (message->has_call_result()) {
      outcome.result = message->call_result();
      return outcome;
    }
    if (message->has_alarm()) {
      outcome.alarm = message->alarm();
      return outcome;
    }
    if (message->has_call_result_part()) {
      // Messages and records are counted apart: two messages of three records each give
      // part_messages = 2 and six entries in parts.
      ++outcome.part_messages;
      for (const auto& record : message->call_result_part().parted_scan_report())
        outcome.parts.push_back(record);
      continue;
    }
    if (message->has_info()) ++outcome.infos;
    if (!message->has_callback()) continue;
    // Recorded before it is answered, so a callback that answer refused is the last one in the
    // list. It stays unanswered; the test can still send a result itself and call serve again.
    outcome.callbacks.push_back(message->callback());
    std::optional<nv::CallbackResult> result = answer(message->callback());
    if (!result) return outcome;
    send_callback_result(id, *result);
  }
  return outcome;
}

placeholder_t::placeholder_t(std::string object, const std::string& dir)
    : object_(std::move(object)), path_(dir + "/placeholder-XXXXXX") {
  // mkstemp writes the real name into path_, which sparse_call and fill use later. It creates the
  // file with mode 0600; the fchmod below lets a daemon running as another user read it.
  int fd = ::mkstemp(path_.data());
  struct stat st {};
  if (::stat(object_.c_str(), &st) == 0) size_ = static_cast<uint64_t>(st.st_size);
  if (fd >= 0) {
    // Holes only: the daemon has to ask for every byte.
    if (::ftruncate(fd, static_cast<off_t>(size_)) != 0) size_ = 0;
    ::fchmod(fd, 0644);
    ::close(fd);
  }
}

placeholder_t::~placeholder_t() { ::unlink(path_.c_str()); }

// Copies a region of the object to the same offset of the placeholder. Only the bytes read are
// written: for a 5000-byte object, offset 4096 and size 4096 copy 904 bytes. If a file does not
// open, the hole stays and reads as zeros.
void placeholder_t::fill(uint64_t offset, uint64_t size) {
  int in = ::open(object_.c_str(), O_RDONLY);
  int out = ::open(path_.c_str(), O_WRONLY);
  std::string buffer(size, '\0');
  ssize_t n = in >= 0 ? ::pread(in, buffer.data(), size, static_cast<off_t>(offset)) : -1;
  if (n > 0 && out >= 0 && ::pwrite(out, buffer.data(), static_cast<size_t>(n), static_cast<off_t>(offset)) != n)
    n = -1;
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
}

nv::CallbackResult placeholder_t::serve(const nv::Callback& c) {
  nv::CallbackResult result = value(0);
  if (c.has_region_fault()) {
    nv::RegionFaultResult* swapped = result.mutable_region_fault();
    for (const nv::Region& region : c.region_fault().missed_region()) {
      // The data has to be in place before the region is reported as swapped in, since the result
      // tells the daemon that it can read there.
      fill(region.offset(), region.size());
      *swapped->add_swapped_in_region() = region;
    }
  }
  return result;
}

nv::SupportedCallbacks sparse_callbacks() {
  nv::SupportedCallbacks s = all_file_callbacks();
  s.set_region_fault(true);
  s.set_region_update(true);
  return s;
}

nv::Call sparse_call(const placeholder_t& placeholder, const std::string& orig_path,
                     const nv::ScanOptions& options, bool parted) {
  nv::Call call;
  // A generic lambda, because the parted and the plain scan are different message types with the
  // same setters. The id is the placeholder's path, while orig_path carries the name of the object
  // it stands for.
  auto fill = [&](auto* scan) {
    scan->set_id(placeholder.path());
    scan->set_orig_path(orig_path);
    scan->mutable_inode_info()->set_size(placeholder.size());
    scan->mutable_inode_info()->set_timestamp(1000000000);
    scan->mutable_inode_info()->set_attributes(0644);
    *scan->mutable_scan_options() = options;
  };
  if (parted) {
    fill(call.mutable_scan_sparse_file_parted());
  } else {
    fill(call.mutable_scan_sparse_file());
  }
  return call;
}

nv::Call scan_file_call(const std::string& path, bool cure) {
  nv::Call call;
  nv::ScanFile* scan = call.mutable_scan_file();
  scan->set_cure(cure);
  scan->set_heuristic_analysis(true);
  scan->set_path(path);
  struct stat st {};
  // A path that cannot be examined still gives a call, with size 0, so a scan of a missing file
  // can be requested too.
  scan->set_size(::stat(path.c_str(), &st) == 0 ? static_cast<uint32_t>(st.st_size) : 0);
  return call;
}

}  // namespace nv::test
