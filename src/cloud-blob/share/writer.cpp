/*
 * Hands bytes from the caller's thread to the upload thread without copying them into a buffer,
 * and hands the upload's result back. Writer::Write first looks for an early outcome, then blocks
 * in the pipe until the upload has read everything. Close ends the body and then waits for the
 * outcome, which is kept in err_ for later calls.
 */
#include "cloud-blob/share/writer.h"

#include <cstring>

namespace talvex::cloud_blob::share {

base::Result<size_t> Pipe::Write(std::string_view data) {
  std::unique_lock lock(mu_);
  if (write_closed_) return base::Fail("io: write on closed pipe");
  if (read_closed_) return base::Fail(*read_closed_);
  const size_t total = data.size();
  // A view of the caller's bytes, valid because Write does not return until the reader has drained
  // it or closed its side.
  pending_ = data;
  cv_.notify_all();
  cv_.wait(lock, [&] { return pending_.empty() || read_closed_.has_value(); });
  if (!pending_.empty()) {
    size_t taken = total - pending_.size();
    pending_ = {};
    (void)taken;
    return base::Fail(*read_closed_);
  }
  return total;
}

void Pipe::CloseWrite() {
  std::lock_guard lock(mu_);
  write_closed_ = true;
  cv_.notify_all();
}

std::optional<size_t> Pipe::Read(char* buf, size_t size) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !pending_.empty() || write_closed_ || read_closed_.has_value(); });
  if (read_closed_) return std::nullopt;
  if (pending_.empty()) return size_t{0};  // the writer closed: end of body
  size_t n = std::min(size, pending_.size());
  std::memcpy(buf, pending_.data(), n);
  pending_.remove_prefix(n);
  // The writer is woken by the last byte only: 10 bytes read through a 4-byte buffer go as 4, 4
  // and 2.
  if (pending_.empty()) cv_.notify_all();
  return n;
}

std::string Pipe::error() const {
  std::lock_guard lock(mu_);
  return read_closed_ ? read_closed_->Text() : "io: read on closed pipe";
}

void Pipe::CloseRead(base::Error err) {
  std::lock_guard lock(mu_);
  if (!read_closed_) read_closed_ = std::move(err);
  cv_.notify_all();
}

void OutcomeQueue::Put(base::Status outcome) {
  std::lock_guard lock(mu_);
  value_ = std::move(outcome);
  cv_.notify_all();
}

std::optional<base::Status> OutcomeQueue::TryTake() {
  std::lock_guard lock(mu_);
  auto v = std::move(value_);
  value_.reset();
  return v;
}

base::Status OutcomeQueue::Take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return value_.has_value(); });
  auto v = std::move(*value_);
  value_.reset();
  return v;
}

Writer::~Writer() {
  if (!closed_) {
    // Dropped without Close: abort the upload rather than complete a partial object.
    pipe_->CloseRead(base::Error("writer dropped before Close"));
  }
  if (task_.joinable()) task_.join();
}

base::Result<size_t> Writer::Write(std::string_view data) {
  if (!err_) {
    // Taking empties the queue, so the outcome must be kept in err_; Close would otherwise wait
    // for a second one that never comes.
    if (auto waiting = ErrChan->TryTake()) err_ = std::move(*waiting);
  }
  if (err_ && !*err_) return base::Fail(err_->error());
  return pipe_->Write(data);
}

base::Status Writer::Close() {
  if (closed_) return err_ ? *err_ : base::Status{};
  closed_ = true;
  pipe_->CloseWrite();
  // The body has to be ended first, or an upload still reading it would never produce the outcome
  // awaited here.
  if (!err_) err_ = ErrChan->Take();
  return *err_;
}

}  // namespace talvex::cloud_blob::share
