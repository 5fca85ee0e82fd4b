/*
 * Both port sources run the same shared script and differ only in the label they record, which
 * tells a test which one was asked.
 */
#include "fake_sources.h"

#include <cstring>

#include "ports/device_ports.h"
#include "ports/registry_ports.h"

namespace fake {

SourceScript &sources()
{
    static SourceScript script;
    return script;
}

}  // namespace fake

namespace {

DWORD RunScript(const char *which, char *region)
{
    fake::SourceScript &script = fake::sources();
    script.calls.push_back(which);
    script.regions.push_back(region);
    // The region must hold region_bytes.size() bytes; an empty script writes nothing.
    std::memcpy(region, script.region_bytes.data(), script.region_bytes.size());
    return script.count;
}

}  // namespace

DWORD EnumDevicePorts(char *region) { return RunScript("devices", region); }
DWORD EnumRegistryPorts(char *region) { return RunScript("registry", region); }
