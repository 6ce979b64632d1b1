/* What the control modules and the hypervisor agree on; included by the
 * modules' assembly and by the hypervisor's C++. */
#pragma once

#define CTRLMOD_BUILD 26202
#define CTRLMOD_MAX_GROUP_BYTE 9  /* top byte of an accepted command */
#define CTRLMOD_MAX_HUNDRED 18    /* (low 24 bits) / 100 of an accepted command */
#define CTRLMOD_CMD_ATTACH 900
#define CTRLMOD_CMD_IDENTIFY 0
#define CTRLMOD_CMD_BUILD 1
#define CTRLMOD_IDENTITY 0x4D435651 /* "QVCM" */
