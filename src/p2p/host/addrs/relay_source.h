#pragma once
// Addresses at which relays we hold reservations with reach us
// ("<relay>/p2p/<id>/p2p-circuit"). Whoever holds the reservations sets the
// list; the relay confirmed it by granting the slot, so nothing is checked
// here.
#include "p2p/host/addrs/addr_manager.h"

namespace p2p::addrs {

class RelaySource final : public AddrSource {
 public:
  void set(std::vector<Multiaddr> addrs) { addrs_ = std::move(addrs); }
  std::vector<Multiaddr> addrs(Clock::time_point) override { return addrs_; }

 private:
  std::vector<Multiaddr> addrs_;
};

}  // namespace p2p::addrs
