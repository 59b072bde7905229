#pragma once

#include "tests/support/log_capture.h"
#include "tests/support/sysfs_fixture.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace telvaron::test {

// One port line of a vhci status text, in the kernel's format.
struct VhciPort {
    std::string hub = "hs"; // "hs" high-speed root hub, "ss" super-speed
    int port = 0;
    int status = 4; // VDEV_ST_NULL: free
    int speed = 0;
    uint32_t devid = 0;
    unsigned sockfd = 0;
    std::string lbusid = "0-0"; // the local device that stands for the import
};

// The header line followed by one line per port.
std::string vhciStatusText(const std::vector<VhciPort>& ports);

// Ports first..first+count-1 of one controller as the kernel lays them out: the first
// half on the high-speed hub, the second on the super-speed hub, all free.
std::vector<VhciPort> vhciFreePorts(int first, int count);

// The platform device vhci_hcd.0 (and vhci_hcd.1... for further controllers) on a
// SysfsFixture: "nports", "status" / "status.N", and empty writable "attach" and "detach".
//
//   SysfsFixture sysfs;
//   VhciFixture vhci(sysfs, "4", {vhciStatusText(vhciFreePorts(0, 4))});
//   ... attach ...
//   EXPECT_EQ(vhci.attachWritten(), "2 7 65538 3");
class VhciFixture {
public:
    static constexpr const char* PLATFORM = "/sys/devices/platform";
    static constexpr const char* SYSPATH = "/sys/devices/platform/vhci_hcd.0";

    // nports: the text of "nports", none for a missing attribute. statuses: the status
    // text of each controller; their count is the number of controllers.
    VhciFixture(SysfsFixture& sysfs, std::optional<std::string> nports,
                const std::vector<std::string>& statuses);

    // A device that imports land on, e.g. "3-1" under vhci_hcd.0's usb3.
    void addImportedDevice(FakeUsbDevice device);
    void setStatus(int controller, const std::string& text);
    void removeStatus(int controller);

    static std::string statusAttr(int controller);
    std::string attachWritten() const { return m_sysfs.read(file("attach")); }
    std::string detachWritten() const { return m_sysfs.read(file("detach")); }
    static std::string file(const std::string& attr) { return std::string(SYSPATH) + "/" + attr; }
    SysfsFixture& sysfs() const { return m_sysfs; }

private:
    SysfsFixture& m_sysfs;
};

// Makes this process's view of /var/run a private, empty tmpfs (own mount namespace),
// so connection records never touch the machine's /var/run/vhci_hcd. Call before any
// thread starts; false when the process may not do so (then skip record tests).
bool isolateVarRun();

// Removes the connection records left by an earlier test of the same process; only
// after isolateVarRun() succeeded.
void clearVhciRecords();

// The error-level messages captured so far, oldest first.
std::vector<std::string> errorsOf(const LogCapture& logs);

} // namespace telvaron::test
