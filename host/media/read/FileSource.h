#pragma once
// The two kinds of Source behind media::OpenSource.

#include <memory>
#include <string>

#include "media/read/Source.h"

namespace media {

std::shared_ptr<Source> OpenFileSource(const std::string& path, const SourceOptions& options);
// `options` is the text after "demo:".
std::shared_ptr<Source> OpenDemoSource(const std::string& options);

}  // namespace media
