#pragma once
// The pipe-fed writer of the vendor drivers: the caller's writes go through an in-memory pipe
// whose reading end is the body of an upload request running on a task of its own; the request's
// outcome comes back through a single-entry queue.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "cloud-blob/share/share.h"

namespace talvex::cloud_blob::share {

// A synchronous in-memory pipe: a write waits until the reading side has taken all its bytes.
class Pipe final : public infrastructure::utils::BodySource {
 public:
  // Writing end.
  base::Result<size_t> Write(std::string_view data);
  void CloseWrite();
  // Reading end (BodySource): blocks until bytes, the end (0) or a closed read side.
  std::optional<size_t> Read(char* buf, size_t size) override;
  std::string error() const override;
  // The reading side stops: pending and later writes fail with err.
  void CloseRead(base::Error err);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string_view pending_;
  bool write_closed_ = false;
  std::optional<base::Error> read_closed_;
};

// The single-entry queue of the upload's outcome.
class OutcomeQueue {
 public:
  void Put(base::Status outcome);
  // nullopt when nothing is waiting.
  std::optional<base::Status> TryTake();
  base::Status Take();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Status> value_;
};

class Writer final : public BlobWriter {
 public:
  // Starts upload on a task of its own; it reads the body from the pipe and returns the outcome.
  template <class Upload>
  static std::unique_ptr<Writer> Start(Upload upload) {
    auto w = std::unique_ptr<Writer>(new Writer());
    auto pipe = w->pipe_;
    auto chan = w->ErrChan;
    w->task_ = std::thread([pipe, chan, upload = std::move(upload)]() mutable {
      base::Status outcome = upload(*pipe);
      pipe->CloseRead(outcome ? base::Error("io: read/write on closed pipe") : outcome.error());
      chan->Put(std::move(outcome));
    });
    return w;
  }
  ~Writer() override;

  base::Result<size_t> Write(std::string_view data) override;
  base::Status Close() override;

  std::shared_ptr<OutcomeQueue> ErrChan = std::make_shared<OutcomeQueue>();

 private:
  Writer() = default;
  std::optional<base::Status> err_;  // the remembered outcome
  std::shared_ptr<Pipe> pipe_ = std::make_shared<Pipe>();
  std::thread task_;
  bool closed_ = false;
};

}  // namespace talvex::cloud_blob::share
