// The release marker: modules built against this kernel keep its address.
#include "cpchsim_kernel.h"

extern "C" {
int This_File_Was_Compiled_With_Kernel_Release_80A = 1;
}
