// tolvar-gpu-probe: lists the Vulkan devices of this machine for the app, one line each.
//
//   tolvar-gpu-probe [LOADER]     LOADER: the Vulkan loader to open (default libvulkan.so.1)
//
// The app runs this in a child process of its own, with a time limit, because a broken driver
// can crash or hang inside instance creation, and that must never take the app with it. The
// loader is opened at run time: the app has no link-time dependency on Vulkan, and a machine
// without the loader simply has no Vulkan GPU.
//
// Output, on standard output:
//   device TYPE MAJOR.MINOR.PATCH MEMORY NAME    one per physical device, every type included
//                                                (TYPE: integrated, discrete, virtual, cpu,
//                                                other; MEMORY: bytes of its largest
//                                                device-local heap; NAME: to the line's end)
//   error TEXT                                   when the loader, an instance or the device
//                                                list cannot be had; the exit status is then 1
// Which devices count as GPUs is the app's decision (modelserver/vulkan_gpu.hpp), not this
// program's.
#include <dlfcn.h>

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Ends without running exit handlers: after its answer the probe has nothing to clean up, and a
// driver's own teardown (or a leak checker in a sanitizer build) must not turn a good answer
// into a failure.
[[noreturn]] void finish(int status) {
    std::fflush(stdout);
    std::_Exit(status);
}

[[noreturn]] void fail(const std::string& text) {
    std::printf("error %s\n", text.c_str());
    finish(1);
}

const char* typeWord(VkPhysicalDeviceType type) {
    switch (type) {
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return "integrated";
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return "discrete";
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return "virtual";
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return "cpu";
        default: return "other";
    }
}

// A device name is the driver's text: one line, printable, whatever the driver put there.
std::string oneLine(const char* name, std::size_t max) {
    std::string out;
    for (std::size_t i = 0; i < max && name[i] != '\0'; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        out += (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
    }
    return out.empty() ? "unnamed device" : out;
}

}  // namespace

int main(int argc, char** argv) {
    const char* loader = argc > 1 ? argv[1] : "libvulkan.so.1";
    void* lib = ::dlopen(loader, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = ::dlerror();
        fail(std::string("cannot load ") + loader + ": " + (why ? why : "unknown error"));
    }
    auto getProc = reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(lib, "vkGetInstanceProcAddr"));
    if (!getProc) fail(std::string(loader) + " has no vkGetInstanceProcAddr");
    auto createInstance = reinterpret_cast<PFN_vkCreateInstance>(getProc(nullptr, "vkCreateInstance"));
    if (!createInstance) fail("the loader gives no vkCreateInstance");

    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "tolvar-gpu-probe";
    app.apiVersion = VK_API_VERSION_1_2;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    if (VkResult r = createInstance(&info, nullptr, &instance); r != VK_SUCCESS) {
        fail("vkCreateInstance failed (VkResult " + std::to_string(r) + ")");
    }

    auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(getProc(instance, "vkEnumeratePhysicalDevices"));
    auto properties = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(getProc(instance, "vkGetPhysicalDeviceProperties"));
    auto memory = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
        getProc(instance, "vkGetPhysicalDeviceMemoryProperties"));
    if (!enumerate || !properties || !memory) fail("the loader lacks the device queries");

    uint32_t count = 0;
    if (VkResult r = enumerate(instance, &count, nullptr); r != VK_SUCCESS) {
        fail("vkEnumeratePhysicalDevices failed (VkResult " + std::to_string(r) + ")");
    }
    std::vector<VkPhysicalDevice> devices(count);
    if (count > 0) {
        VkResult r = enumerate(instance, &count, devices.data());
        if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
            fail("vkEnumeratePhysicalDevices failed (VkResult " + std::to_string(r) + ")");
        }
        devices.resize(count);
    }
    for (VkPhysicalDevice device : devices) {
        VkPhysicalDeviceProperties props{};
        properties(device, &props);
        VkPhysicalDeviceMemoryProperties mem{};
        memory(device, &mem);
        uint64_t largest = 0;
        for (uint32_t i = 0; i < mem.memoryHeapCount && i < VK_MAX_MEMORY_HEAPS; ++i) {
            if ((mem.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) && mem.memoryHeaps[i].size > largest) {
                largest = mem.memoryHeaps[i].size;
            }
        }
        std::printf("device %s %u.%u.%u %llu %s\n", typeWord(props.deviceType), VK_API_VERSION_MAJOR(props.apiVersion),
                    VK_API_VERSION_MINOR(props.apiVersion), VK_API_VERSION_PATCH(props.apiVersion),
                    static_cast<unsigned long long>(largest),
                    oneLine(props.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE).c_str());
    }
    // The instance goes with the process.
    finish(0);
}
