/*
 * Reads and writes work on a StreamState shared with the connection, while the connection itself
 * is held weakly, so a handle can outlive it. Bytes already received stay readable after the
 * connection ends; only then do reads report its error.
 */
#pragma once
// The application's handle on a QUIC stream. Internal to the transport.
#include <memory>

#include "p2p/core/connection.h"
#include "p2p/transport/quic/stream_state.h"

namespace p2p::quic {

class QuicConn;

class QuicStream final : public Stream {
 public:
  QuicStream(std::shared_ptr<QuicConn> conn, std::shared_ptr<StreamState> state);
  ~QuicStream() override;

  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override;
  Task<Result<size_t>> writeSome(BytesView data) override;
  Task<Status> closeWrite() override;
  void reset() override;
  Task<Status> close() override;
  void setDeadline(std::optional<Clock::time_point> d) override { deadline_ = d; }
  const std::string& protocol() const override { return s_->protocol; }
  void setProtocol(std::string p) override { s_->protocol = std::move(p); }
  Direction direction() const override { return s_->dir; }
  std::shared_ptr<Connection> connection() const override;

 private:
  // Null once the connection is destroyed or has ended, so callers need no separate ended() check.
  std::shared_ptr<QuicConn> live() const;
  std::weak_ptr<QuicConn> conn_;
  std::shared_ptr<StreamState> s_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace p2p::quic
