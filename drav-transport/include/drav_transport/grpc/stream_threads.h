#pragma once
// The threads of the storage streams: each stream runs a writer and a reader thread that
// block in the gRPC calls. They are counted and joined here, so that a shutdown can end them
// before it returns: a thread left running would end after the process's exit handlers had
// already cleaned up the TLS library it uses.
#include <chrono>
#include <functional>
#include <memory>

namespace drav_transport::grpc {

// What a shutdown may do to a stream still open: let it finish what it has in flight and end
// (close), or end it at once (cancel).
class StreamControl {
 public:
  virtual ~StreamControl() = default;
  virtual void close() = 0;
  virtual void cancel() = 0;
};

// Starts `body` on a thread of its own, counted until `body` and everything it captured are
// gone. `stream` is the stream the thread serves.
void start_stream_thread(std::weak_ptr<StreamControl> stream, std::function<void()> body);

// Closes every stream still open and joins their threads; a stream not ended when half of
// `limit` has passed is cancelled, and threads still running after `limit` are left behind.
void end_stream_threads(std::chrono::milliseconds limit);

}  // namespace drav_transport::grpc
