/*
 * Builds a fake sysfs for tests on a umockdev testbed. FakeUsbDevice declarations become umockdev
 * record text (P:, E:, A:, H: and L: lines) that is handed to the testbed. Driver folders, links
 * and attribute files are made or changed directly in the testbed's folder through realPath().
 * m_syspaths remembers each declared bus ID's /sys path, so per-device calls (setDriver,
 * setAttribute, deviceFile) work only after addDevice for that bus ID and throw std::out_of_range
 * otherwise.
 */
#include "tests/support/sysfs_fixture.h"

#include <umockdev.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace telvaron::test {

// Defined in the sanitizer defaults object; calling it from the constructor makes the linker pull
// that object, and with it the sanitizer option hooks, into every binary that uses the fixture.
void linkSanitizerDefaults();

namespace {

const char* const DRIVERS_DIR = "/sys/bus/usb/drivers/";
const char* const USBIP_HOST_FILES[] = {"bind", "unbind", "rebind", "match_busid"};
const char* const PLAIN_DRIVER_FILES[] = {"bind", "unbind"};

// Attribute text as a umockdev record line: newline escaped.
std::string escaped(const std::string& text) {
    std::string out;
    // A backslash is doubled as well as a newline escaped, so a literal backslash followed by n in
    // the text is not read back as a newline.
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char buf[3];
    // Two lowercase hex digits per byte with no separators: bytes 0x12, 0xab give "12ab"; buf
    // holds the two digits and the NUL.
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof(buf), "%02x", b);
        out += buf;
    }
    return out;
}

// Relative link from /sys<devpath> to the driver's folder, as the kernel makes it.
std::string driverLinkTarget(const std::string& devpath, const std::string& driver) {
    // One "../" per slash climbs from the device folder back to /sys: devpath "/devices/usb1/1-1"
    // has three slashes, giving "../../../bus/usb/drivers/usbip-host", which from
    // /sys/devices/usb1/1-1 resolves to /sys/bus/usb/drivers/usbip-host.
    std::string up;
    for (char c : devpath)
        if (c == '/')
            up += "../";
    return up + "bus/usb/drivers/" + driver;
}

// Each record ends in a blank line, which separates records in umockdev's text. extraProperties
// must already be whole "E:" lines ending in newlines. Attributes come in map order, sorted by
// name, and an empty driver name writes no link.
std::string record(const std::string& devpath, const char* devtype,
                   const std::map<std::string, std::string>& attrs, const std::string& driver,
                   const std::string& extraProperties) {
    std::ostringstream out;
    out << "P: " << devpath << "\n"
        << "E: SUBSYSTEM=usb\n"
        << "E: DEVTYPE=" << devtype << "\n"
        << extraProperties;
    for (const auto& [name, text] : attrs)
        out << "A: " << name << "=" << escaped(text) << "\n";
    if (!driver.empty())
        out << "L: driver=" << driverLinkTarget(devpath, driver) << "\n";
    out << "\n";
    return out.str();
}

std::string deviceRecord(const FakeUsbDevice& device) {
    const std::string devpath = device.devpathOrDefault();
    char node[64];
    // Bus 1, device 2 gives "E: BUSNUM=001", "E: DEVNUM=002" and "E:
    // DEVNAME=/dev/bus/usb/001/002"; with three-digit numbers all three lines fit the 64-byte
    // buffer.
    std::snprintf(node, sizeof(node),
                  "E: BUSNUM=%03u\nE: DEVNUM=%03u\nE: DEVNAME=/dev/bus/usb/%03u/%03u\n",
                  device.busnumOrDefault(), device.devnumValue(), device.busnumOrDefault(),
                  device.devnumValue());
    std::string out = record(devpath, "usb_device", device.attributes(), device.driverName(), node);
    if (device.hasDescriptors()) {
        // Binary attributes go in as "H:" lines; insert before the blank line.
        out.insert(out.size() - 1, "H: descriptors=" + hex(device.descriptors()) + "\n");
    }
    for (size_t i = 0; i < device.interfaces().size(); ++i)
        out += record(devpath + "/" + device.interfaceName(i), "usb_interface",
                      device.interfaceAttributes(i), device.interfaces()[i].driver, "");
    return out;
}

} // namespace

SysfsFixture::SysfsFixture() {
    // The check runs before any testbed exists, so a test started without the wrapper fails at
    // once rather than reading the machine's real /sys.
    const char* preload = std::getenv("LD_PRELOAD");
    if (!preload || !std::strstr(preload, "libumockdev-preload"))
        throw std::runtime_error("SysfsFixture needs umockdev's preload: run the test "
                                 "under umockdev-wrapper (tvpc_add_test ... SYSFS)");
    linkSanitizerDefaults();
    m_testbed = umockdev_testbed_new();
    // The string is allocated by glib, so it is copied into m_root before g_free releases it.
    gchar* root = umockdev_testbed_get_root_dir(m_testbed);
    m_root = root;
    g_free(root);
    addDriver(USBIP_HOST);
}

SysfsFixture::~SysfsFixture() {
    g_object_unref(m_testbed);
}

// Each driver named by the device or its interfaces gets a folder; addDriver keeps existing ones,
// so drivers shared by several devices are fine. Adding a bus ID twice keeps only the latest path.
std::string SysfsFixture::addDevice(const FakeUsbDevice& device) {
    addRecord(deviceRecord(device));
    if (!device.driverName().empty())
        addDriver(device.driverName());
    for (const auto& itf : device.interfaces())
        if (!itf.driver.empty())
            addDriver(itf.driver);
    const std::string path = "/sys" + device.devpathOrDefault();
    m_syspaths[device.busId()] = path;
    return path;
}

void SysfsFixture::addRecord(const std::string& text) {
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(m_testbed, text.c_str(), &error)) {
        // The message is copied out before g_clear_error frees the GError.
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("umockdev record refused: " + message);
    }
}

void SysfsFixture::addDriver(const std::string& name) {
    const std::string dir = DRIVERS_DIR + name;
    fs::create_directories(realPath(dir));
    auto touch = [&](const char* file) {
        if (!exists(dir + "/" + file))
            write(dir + "/" + file, "");
    };
    if (name == USBIP_HOST)
        for (const char* file : USBIP_HOST_FILES)
            touch(file);
    else
        for (const char* file : PLAIN_DRIVER_FILES)
            touch(file);
}

void SysfsFixture::setDriver(const std::string& busId, const std::string& driver) {
    // Any old link is removed first, and fs::remove returns false rather than throwing when there
    // is none. substr(4) strips "/sys" to get the devpath that driverLinkTarget climbs from.
    const std::string link = realPath(deviceFile(busId, "driver"));
    fs::remove(link);
    if (driver.empty())
        return;
    addDriver(driver);
    fs::create_symlink(driverLinkTarget(syspath(busId).substr(4), driver), link);
}

void SysfsFixture::setAttribute(const std::string& busId, const std::string& name,
                                const std::string& text) {
    write(deviceFile(busId, name), text);
}

void SysfsFixture::removeAttribute(const std::string& busId, const std::string& name) {
    remove(deviceFile(busId, name));
}

std::string SysfsFixture::syspath(const std::string& busId) const {
    auto it = m_syspaths.find(busId);
    if (it == m_syspaths.end())
        throw std::out_of_range("no device declared as " + busId);
    return it->second;
}

std::string SysfsFixture::deviceFile(const std::string& busId, const std::string& attr) const {
    return syspath(busId) + "/" + attr;
}

std::string SysfsFixture::driverFile(const std::string& driver, const std::string& attr) {
    return DRIVERS_DIR + driver + "/" + attr;
}

std::string SysfsFixture::read(const std::string& sysPath) const {
    // A missing file, and the directory left by breakWrites, both read as empty.
    if (!fs::is_regular_file(realPath(sysPath)))
        return {};
    std::ifstream in(realPath(sysPath), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool SysfsFixture::exists(const std::string& sysPath) const {
    // symlink_status does not follow links, so a driver link whose target folder is gone still
    // counts as existing.
    return fs::exists(fs::symlink_status(realPath(sysPath)));
}

void SysfsFixture::write(const std::string& sysPath, const std::string& content) {
    // Opens the real path with trunc, so the old content is dropped. A missing file is created,
    // but a missing folder makes the open fail and throw.
    std::ofstream out(realPath(sysPath), std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + realPath(sysPath));
    out << content;
}

void SysfsFixture::clearWritableFiles() {
    // The error_code overload gives no entries instead of throwing when the drivers folder does
    // not exist.
    std::error_code ec;
    for (const auto& driver : fs::directory_iterator(realPath("/sys/bus/usb/drivers"), ec))
        for (const char* file : USBIP_HOST_FILES)
            if (fs::is_regular_file(driver.path() / file))
                std::ofstream(driver.path() / file, std::ios::trunc);
    for (const auto& [busId, path] : m_syspaths)
        if (fs::is_regular_file(realPath(path + "/usbip_sockfd")))
            clear(path + "/usbip_sockfd");
}

void SysfsFixture::breakWrites(const std::string& sysPath) {
    // Anything at the path is removed first, since create_directory does not replace an existing
    // file.
    remove(sysPath);
    fs::create_directory(realPath(sysPath));
}

void SysfsFixture::remove(const std::string& sysPath) {
    fs::remove_all(realPath(sysPath));
}

} // namespace telvaron::test
