#pragma once
// Result codes. Failures are negative when read as signed 32-bit.
//
//   code                      value        returned when
//   kResultSuccess            0            the operation did what was asked
//   kResultNoInterface        0xA00A0001   a query asked for an id the object does not answer
//   kResultFailed             0xA00F0001   a stage or planner could not do its work (nothing to plan with,
//                                          frames left unplaced, no list, cancelled inside a stage)
//   kResultCancelled          0xA00F0007   the run was cancelled
//   kResultNotImplemented     0xA00F000C   the operation is not provided by this class
//   kResultTimeout            0x200F0002   a wait ended because its time ran out (not a failure)
//   kRenderResultFrameReady   0x200D0000   a frame request was answered at once
//   kRenderResultPending      0x200D0001   a frame request will be answered through the frame client

#include <cstdint>
#include <string>

namespace Vesk {

using Result = std::int32_t;

inline constexpr Result kResultSuccess = 0;
inline constexpr Result kResultNoInterface = static_cast<Result>(0xA00A0001u);
inline constexpr Result kResultFailed = static_cast<Result>(0xA00F0001u);
inline constexpr Result kResultCancelled = static_cast<Result>(0xA00F0007u);
inline constexpr Result kResultNotImplemented = static_cast<Result>(0xA00F000Cu);
inline constexpr Result kResultTimeout = static_cast<Result>(0x200F0002u);
inline constexpr Result kRenderResultFrameReady = static_cast<Result>(0x200D0000u);
inline constexpr Result kRenderResultPending = static_cast<Result>(0x200D0001u);

inline constexpr bool Failed(Result r) { return r < 0; }

// "kResultCancelled", or "0xA00F0099" for a code not in the table.
std::string ResultName(Result r);

}  // namespace Vesk
