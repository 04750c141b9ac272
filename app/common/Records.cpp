/*
 * Keeps JSON records as whole files through FileUtil and words their values for messages.
 */
#include "common/Records.h"

#include <unistd.h>

#include <stdexcept>

#include "common/FileUtil.h"

namespace app {

std::string HostName() {
    // The zeroed last byte, held back from gethostname, ends even a cut name.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
}

nlohmann::json ReadRecord(const std::string& path) {
    // Outside the try, so file errors keep their own message.
    const std::string text = ReadTextFile(path);
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(path + ": not a record this program wrote (" + e.what() + ")");
    }
}

void WriteRecord(const std::string& path, const nlohmann::json& record) { WriteFileAtomically(path, record.dump(2) + "\n"); }

std::string ShownValue(const nlohmann::json& value) { return value.is_string() ? "\"" + value.get<std::string>() + "\"" : value.dump(); }

}  // namespace app
