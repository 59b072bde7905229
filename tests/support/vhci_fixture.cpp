/*
 * Builds the vhci_hcd platform devices on a SysfsFixture from umockdev records and formats port
 * status text in the kernel's layout. It also gives helpers for a private /var/run and for
 * captured error messages. The nports, status, attach and detach attributes all live on vhci_hcd.0
 * and are read and written through the fixture's file paths.
 */
#include "tests/support/vhci_fixture.h"

#include <sched.h>
#include <sys/mount.h>

#include <cstdio>
#include <filesystem>

namespace telvaron::test {

namespace {

std::string platformRecord(const std::string& name,
                           const std::vector<std::pair<std::string, std::string>>& attrs) {
    // Only newlines are escaped, which lets a multi-line status text fit on one A: line.
    std::string out =
        "P: /devices/platform/" + name + "\nE: SUBSYSTEM=platform\nE: DRIVER=vhci_hcd\n";
    for (const auto& [attr, text] : attrs) {
        std::string escaped;
        for (char c : text)
            escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
        out += "A: " + attr + "=" + escaped + "\n";
    }
    return out + "\n";
}

} // namespace

std::string vhciStatusText(const std::vector<VhciPort>& ports) {
    std::string out = "hub port sta spd dev      sockfd local_busid\n";
    char line[128];
    for (const auto& p : ports) {
        // A default free port gives "hs  0000 004 000 00000000 000000 0-0".
        std::snprintf(line, sizeof(line), "%-2s  %04d %03d %03d %08x %06u %s\n", p.hub.c_str(),
                      p.port, p.status, p.speed, p.devid, p.sockfd, p.lbusid.c_str());
        out += line;
    }
    return out;
}

std::vector<VhciPort> vhciFreePorts(int first, int count) {
    std::vector<VhciPort> ports;
    for (int i = 0; i < count; ++i) {
        VhciPort p;
        // A count of 4 gives two hs and two ss ports; an odd count of 5 puts 2 on hs and 3 on ss.
        p.hub = i < count / 2 ? "hs" : "ss";
        p.port = first + i;
        ports.push_back(p);
    }
    return ports;
}

VhciFixture::VhciFixture(SysfsFixture& sysfs, std::optional<std::string> nports,
                         const std::vector<std::string>& statuses)
    : m_sysfs(sysfs) {
    std::vector<std::pair<std::string, std::string>> attrs = {{"attach", ""}, {"detach", ""}};
    if (nports)
        attrs.emplace_back("nports", *nports);
    // Every controller's status attribute ("status", "status.1" and so on) goes on vhci_hcd.0;
    // further controllers get records without attributes.
    for (size_t i = 0; i < statuses.size(); ++i)
        attrs.emplace_back(statusAttr(static_cast<int>(i)), statuses[i]);
    m_sysfs.addRecord(platformRecord("vhci_hcd.0", attrs));
    for (size_t i = 1; i < statuses.size(); ++i)
        m_sysfs.addRecord(platformRecord("vhci_hcd." + std::to_string(i), {}));
    // libudev takes a folder under /sys/devices as a device only with its uevent file.
    m_sysfs.write(std::string(PLATFORM) + "/uevent", "");
}

void VhciFixture::addImportedDevice(FakeUsbDevice device) {
    m_sysfs.addDevice(device);
}

void VhciFixture::setStatus(int controller, const std::string& text) {
    m_sysfs.write(file(statusAttr(controller)), text);
}

void VhciFixture::removeStatus(int controller) {
    m_sysfs.remove(file(statusAttr(controller)));
}

std::string VhciFixture::statusAttr(int controller) {
    // Controller 0 maps to "status", controller 2 to "status.2".
    return controller == 0 ? "status" : "status." + std::to_string(controller);
}

bool isolateVarRun() {
    if (unshare(CLONE_NEWNS) != 0)
        return false;
    // Nothing mounted from here on may reach the machine's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    // Each failing step returns false without undoing earlier ones; the tmpfs hides the old
    // /var/run contents only inside this namespace.
    return mount("tmpfs", "/var/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0;
}

std::vector<std::string> errorsOf(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& record : logs.recordsAt(spdlog::level::err))
        out.push_back(record.message);
    return out;
}

void clearVhciRecords() {
    // The overload without error_code throws std::filesystem::filesystem_error on failure; a
    // missing folder is not an error.
    std::filesystem::remove_all("/var/run/vhci_hcd");
}

} // namespace telvaron::test
