// A stand-in for the Vulkan loader (libvulkan.so.1), for a machine without a GPU: it answers
// the few calls the GPU probe makes the way the real loader does -- vkGetInstanceProcAddr for
// the global and instance functions, vkCreateInstance, vkEnumeratePhysicalDevices with the
// usual two-call count protocol (VK_INCOMPLETE when the array is short),
// vkGetPhysicalDeviceProperties and vkGetPhysicalDeviceMemoryProperties -- with devices that a
// test describes, and it can fail the way broken drivers do.
//
// Environment:
//   FAKE_VULKAN_DEVICES   devices separated by ';', each "TYPE,MAJOR.MINOR,HEAP_BYTES,NAME":
//                         TYPE is integrated, discrete, virtual, cpu or other; HEAP_BYTES the
//                         size of its one device-local heap (a host-visible heap of 1 GiB that
//                         is not device-local comes with every device). Unset: none.
//   FAKE_VULKAN_MODE      "hang": vkCreateInstance never returns; "crash": it dies of SIGSEGV;
//                         "no-instance": it fails with VK_ERROR_INCOMPATIBLE_DRIVER; unset: works.
#include <signal.h>
#include <unistd.h>

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Device {
    VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
    uint32_t major = 1, minor = 0;
    uint64_t heap = 0;
    std::string name;
};

std::vector<Device>& devices() {
    static std::vector<Device> list = [] {
        std::vector<Device> out;
        const char* spec = std::getenv("FAKE_VULKAN_DEVICES");
        std::string text = spec ? spec : "";
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find(';', start);
            std::string item = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            start = end == std::string::npos ? text.size() : end + 1;
            std::size_t c1 = item.find(','), c2 = item.find(',', c1 + 1), c3 = item.find(',', c2 + 1);
            if (c3 == std::string::npos) continue;
            Device d;
            std::string type = item.substr(0, c1);
            d.type = type == "integrated" ? VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU
                     : type == "discrete" ? VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU
                     : type == "virtual"  ? VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU
                     : type == "cpu"      ? VK_PHYSICAL_DEVICE_TYPE_CPU
                                          : VK_PHYSICAL_DEVICE_TYPE_OTHER;
            std::string version = item.substr(c1 + 1, c2 - c1 - 1);
            d.major = static_cast<uint32_t>(std::strtoul(version.c_str(), nullptr, 10));
            std::size_t dot = version.find('.');
            d.minor = dot == std::string::npos ? 0 : static_cast<uint32_t>(std::strtoul(version.c_str() + dot + 1, nullptr, 10));
            d.heap = std::strtoull(item.substr(c2 + 1, c3 - c2 - 1).c_str(), nullptr, 10);
            d.name = item.substr(c3 + 1);
            out.push_back(d);
        }
        return out;
    }();
    return list;
}

VkInstance theInstance() { return reinterpret_cast<VkInstance>(&devices()); }

VKAPI_ATTR VkResult VKAPI_CALL createInstance(const VkInstanceCreateInfo*, const VkAllocationCallbacks*,
                                              VkInstance* instance) {
    const char* mode = std::getenv("FAKE_VULKAN_MODE");
    std::string m = mode ? mode : "";
    if (m == "hang") {
        for (;;) ::pause();
    }
    if (m == "crash") ::raise(SIGSEGV);
    if (m == "no-instance") return VK_ERROR_INCOMPATIBLE_DRIVER;
    *instance = theInstance();
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroyInstance(VkInstance, const VkAllocationCallbacks*) {}

VKAPI_ATTR VkResult VKAPI_CALL enumeratePhysicalDevices(VkInstance, uint32_t* count, VkPhysicalDevice* out) {
    auto& list = devices();
    if (!out) {
        *count = static_cast<uint32_t>(list.size());
        return VK_SUCCESS;
    }
    uint32_t n = std::min<uint32_t>(*count, static_cast<uint32_t>(list.size()));
    for (uint32_t i = 0; i < n; ++i) out[i] = reinterpret_cast<VkPhysicalDevice>(&list[i]);
    *count = n;
    return n < list.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL properties(VkPhysicalDevice device, VkPhysicalDeviceProperties* props) {
    const Device& d = *reinterpret_cast<const Device*>(device);
    *props = {};
    props->apiVersion = VK_MAKE_API_VERSION(0, d.major, d.minor, 0);
    props->deviceType = d.type;
    std::strncpy(props->deviceName, d.name.c_str(), VK_MAX_PHYSICAL_DEVICE_NAME_SIZE - 1);
}

VKAPI_ATTR void VKAPI_CALL memoryProperties(VkPhysicalDevice device, VkPhysicalDeviceMemoryProperties* mem) {
    const Device& d = *reinterpret_cast<const Device*>(device);
    *mem = {};
    mem->memoryHeapCount = 2;
    mem->memoryHeaps[0] = {1ULL << 30, 0};
    mem->memoryHeaps[1] = {d.heap, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
}

}  // namespace

extern "C" VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance, const char* name) {
    struct Entry {
        const char* name;
        PFN_vkVoidFunction fn;
    };
    static const Entry table[] = {
        {"vkCreateInstance", reinterpret_cast<PFN_vkVoidFunction>(&createInstance)},
        {"vkDestroyInstance", reinterpret_cast<PFN_vkVoidFunction>(&destroyInstance)},
        {"vkEnumeratePhysicalDevices", reinterpret_cast<PFN_vkVoidFunction>(&enumeratePhysicalDevices)},
        {"vkGetPhysicalDeviceProperties", reinterpret_cast<PFN_vkVoidFunction>(&properties)},
        {"vkGetPhysicalDeviceMemoryProperties", reinterpret_cast<PFN_vkVoidFunction>(&memoryProperties)},
    };
    for (const auto& e : table) {
        if (std::strcmp(e.name, name) == 0) return e.fn;
    }
    return nullptr;
}
