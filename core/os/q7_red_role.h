// The redundant main/backup pair as the layers below redundancy/ see it: the role flags that
// the schedule file and the PWM blocks ask about, and the mirrored serial ports that the slot
// I/O driver's record of type 58 configures. Kept here so that they ask without including the
// redundancy layer; that layer installs the driver's pair when a role is selected
// (Q7Red_SetDriverContext). Without a role (idle) every answer is 0 and nothing is configured.
#pragma once

#include <atomic>
#include <cstdint>

// The role flags of one side of the pair, written by the redundancy layer.
struct Q7RedRole {
  // Set while this controller holds the pair's shared LAN1 address (the active side).
  std::atomic<uint8_t> shared_address;
  // Raised at a take-over, cleared by the cycle thread after the next cycle.
  std::atomic<uint8_t> takeover;
};

// The driver's side of the pair: its role flags and the mirrored ports of its serial link.
struct Q7RedDriverPair {
  const Q7RedRole* role;
  // The 16 pairs of COM number and silence time-out; 1 when taken.
  int (*configure_mirrors)(const uint8_t* pairs, uint32_t n);
  // The 16 mirrored-port activity flags (bit i for entry i).
  uint16_t (*mirror_activity)();
  // No mirrored ports until a record names them again.
  void (*reset_mirrors)();
};
// Every field must be set; null: no role.
void Q7Red_SetDriverPair(const Q7RedDriverPair* pair);

// Set while this controller holds the pair's shared LAN1 address; the take-over flag,
// raised when it took over and cleared after the next cycle. 0 without a role.
int Q7Red_SharedAddress();
int Q7Red_TakeOverFlag();
// The redundant serial link's record (I/O type 58): the mirrored ports of its parameters
// (16 pairs of COM number and silence time-out); 0 when no role is selected.
int Q7Red_ConfigureMirrors(const uint8_t* pairs, uint32_t n);
// The 16 mirrored-port activity flags (bit i for entry i), as the I/O record shows them.
uint16_t Q7Red_MirrorActivity();
// The first cycle's reset: no mirrored ports until a record names them again.
void Q7Red_ResetMirrors();
