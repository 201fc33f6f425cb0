// Root opens any file whatever its mode through two capabilities; a thread
// that gives them up meets modes as a user does, and takes them back from
// its permitted set. The capability calls act on the calling thread only.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "usb_testbed.h"

namespace tamber::usb::testbed {

void bypass_file_modes(bool bypass) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return;
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        __user_cap_data_struct& word = data[CAP_TO_INDEX(capability)];
        const __u32 bit = CAP_TO_MASK(capability);
        word.effective = bypass ? word.effective | (word.permitted & bit) : word.effective & ~bit;
    }
    syscall(SYS_capset, &header, data);
}

}  // namespace tamber::usb::testbed
