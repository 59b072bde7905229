#include "derovored/client/tvpc_paused_mappers.h"

#include "derovored/usbip/backend/linux/utils.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

namespace telvaron::periphery {

namespace {

// A mapped object as /proc/PID/maps names it: the device as "MAJ:MIN" in hex
// and the inode number.
struct ObjectKey {
    std::string device;
    std::string inode;
    bool operator==(const ObjectKey& other) const {
        return device == other.device && inode == other.inode;
    }
};

// One line of /proc/PID/maps, such as
// "7f00-7f01 rw-s 00000000 00:1a 1234   /dev/shm/name": the mapped object
// and its path (a removed object's path ends in " (deleted)").
struct MappedLine {
    ObjectKey object;
    std::string path;
};

std::optional<MappedLine> parseMapsLine(const std::string& line) {
    std::istringstream fields(line);
    std::string range, permissions, offset;
    MappedLine mapped;
    if (!(fields >> range >> permissions >> offset >> mapped.object.device >>
          mapped.object.inode)) {
        return std::nullopt;
    }
    std::getline(fields >> std::ws, mapped.path);
    return mapped;
}

// The first mapping in `maps` for which `accept` holds.
template <typename Accept>
std::optional<ObjectKey> findMapping(const std::string& maps, Accept&& accept) {
    std::ifstream lines(maps);
    for (std::string line; std::getline(lines, line);) {
        const auto mapped = parseMapsLine(line);
        if (mapped && accept(*mapped)) {
            return mapped->object;
        }
    }
    return std::nullopt;
}

std::optional<ObjectKey> ownMapping(const std::string& segmentName) {
    const std::string path =
        "/dev/shm/" + (segmentName.rfind('/', 0) == 0 ? segmentName.substr(1) : segmentName);
    return findMapping("/proc/self/maps", [&](const MappedLine& mapped) {
        return mapped.path == path || mapped.path == path + " (deleted)";
    });
}

bool mapsObject(const std::string& process, const ObjectKey& object) {
    return findMapping(process + "/maps",
                       [&](const MappedLine& mapped) { return mapped.object == object; })
        .has_value();
}

// A process names itself as it likes: a line break must not reach the log.
std::string escaped(const std::string& text) {
    std::string out(usbip_escaped_size(text.size()), '\0');
    return usbip_escape_field(out.data(), out.size(), text.data(), text.size());
}

// The command name and the state letter of a stat line "PID (comm) S ...";
// the name may hold anything, ")" too, so the last ")" ends it.
bool parseStat(const std::string& stat, std::string& command, char& state) {
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open ||
        close + 2 >= stat.size()) {
        return false;
    }
    command = stat.substr(open + 1, close - open - 1);
    state = stat[close + 2];
    return true;
}

std::string readAll(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

template <typename Visit> void forEachNumbered(const std::string& folder, Visit&& visit) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) {
        return;
    }
    while (const dirent* entry = readdir(dir.get())) {
        char* end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        if (number > 0 && end && *end == '\0') {
            visit(number, folder + "/" + entry->d_name);
        }
    }
}

// Any thread stopped or traced: a debugger may stop only some.
std::optional<std::string> stoppedState(const std::string& process) {
    std::optional<std::string> state;
    forEachNumbered(process + "/task", [&](long, const std::string& task) {
        std::string command;
        char letter = 0;
        if (!state && parseStat(readAll(task + "/stat"), command, letter)) {
            if (letter == 'T') {
                state = "stopped";
            } else if (letter == 't') {
                state = "traced";
            }
        }
    });
    return state;
}

// cgroup v2: "0::/path", whose cgroup.events says "frozen 1".
bool inFrozenCgroup(const std::string& process) {
    std::ifstream groups(process + "/cgroup");
    for (std::string line; std::getline(groups, line);) {
        if (line.rfind("0::", 0) != 0) {
            continue;
        }
        std::ifstream events("/sys/fs/cgroup" + line.substr(3) + "/cgroup.events");
        for (std::string event; std::getline(events, event);) {
            if (event == "frozen 1") {
                return true;
            }
        }
    }
    return false;
}

} // namespace

std::vector<PausedProcess> pausedMappers(const std::string& segmentName) {
    std::vector<PausedProcess> paused;
    const auto object = ownMapping(segmentName);
    if (!object) {
        return paused;
    }
    const long self = static_cast<long>(getpid());
    forEachNumbered("/proc", [&](long pid, const std::string& process) {
        if (pid == self || !mapsObject(process, *object)) {
            return;
        }
        std::string command;
        char letter = 0;
        if (!parseStat(readAll(process + "/stat"), command, letter)) {
            return;
        }
        auto state = stoppedState(process);
        if (!state && inFrozenCgroup(process)) {
            state = "frozen";
        }
        if (state) {
            paused.push_back({pid, escaped(command), *state});
        }
    });
    return paused;
}

std::string describePaused(const std::vector<PausedProcess>& processes) {
    std::string text;
    for (const auto& process : processes) {
        if (!text.empty()) {
            text += ", ";
        }
        text += "process " + std::to_string(process.pid) + " (" + process.command + ") is " +
                process.state;
    }
    return text;
}

} // namespace telvaron::periphery
