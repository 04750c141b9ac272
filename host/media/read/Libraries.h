#pragma once
// Process-wide settings of the FFmpeg libraries, made once before the engine
// first opens, decodes or converts anything.

namespace media {

// Quietens the libraries' log (an application that chose a level keeps it)
// and keeps libswscale off its gather-based horizontal scaler. Safe to call
// from any thread, any number of times.
void PrepareLibraries();

}  // namespace media
