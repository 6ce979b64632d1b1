/* What the control modules, the service dispatcher and the guests agree on:
 * the entry's commands, the service request codes and their results.
 * Plain defines, so that the modules' assembly, their C library, the
 * hypervisor's C++ and a guest's C all read the same numbers. */
#pragma once

#define CTRLMOD_BUILD 26202
#define CTRLMOD_MAX_GROUP_BYTE 9 /* top byte of an accepted command */
#define CTRLMOD_MAX_HUNDRED 18   /* (low 24 bits) / 100 of an accepted command */
#define CTRLMOD_CMD_ATTACH 900
#define CTRLMOD_CMD_IDENTIFY 0
#define CTRLMOD_CMD_BUILD 1
#define CTRLMOD_IDENTITY 0x4D435651 /* "QVCM" */
/* The entry's answer to a command it does not carry out. */
#define CTRLMOD_REFUSED 0xFFFFFFFFu

/* Service request codes: the command of the module's entry, and the code at
 * +4 of a request block given to the service-call function. */
#define SVC_REQ_VERSION 10
#define SVC_REQ_BOOTED 202
#define SVC_REQ_SYSTEM_ACTION 302
#define SVC_REQ_ALL_HALTED 303
#define SVC_REQ_PARTITION_COUNT 1200
#define SVC_REQ_PARTITION_INFO 1201
#define SVC_REQ_PARTITION_LOCK 1203
#define SVC_REQ_PARTITION_UNLOCK 1204
#define SVC_REQ_TRACE_PARTITION 1206
#define SVC_REQ_HIGHEST_OS 1400
#define SVC_REQ_OS_NAME 1401
#define SVC_REQ_OS_STATUS 1402
#define SVC_REQ_OS_SHUTDOWN 1403
#define SVC_REQ_OS_HALT 1404
#define SVC_REQ_OS_BOOT 1405
#define SVC_REQ_OS_REBOOT 1406
#define SVC_REQ_OS_RESET 1407
#define SVC_REQ_SET_BOOTLINE 1408
#define SVC_REQ_OWN_ID 1411
#define SVC_REQ_POLL_COMMAND 1413
#define SVC_REQ_OWN_STATE 1414
#define SVC_REQ_WATCHDOG_TICK 1415
#define SVC_REQ_WATCHDOG_OF 1416
#define SVC_REQ_GET_BOOTLINE 1417
#define SVC_REQ_RUNTIME_INFO 1418
#define SVC_REQ_SET_WATCHDOG 1419
#define SVC_REQ_TIME_MASTER 1700
#define SVC_REQ_TIME_SET_MASTER 1701
#define SVC_REQ_TIME_WORD_A 1702
#define SVC_REQ_TIME_SET_INTERVAL 1703
#define SVC_REQ_TIME_WORD_B 1704
#define SVC_REQ_TIME_READ 1705
#define SVC_REQ_TIME_WRITE 1706
#define SVC_REQ_EVENT_OPEN 1800
#define SVC_REQ_EVENT_CLOSE 1801
#define SVC_REQ_EVENT_SIGNAL 1802
#define SVC_REQ_EVENT_READ 1803
#define SVC_REQ_EVENT_POLL 1806

/* Result values written at +8 of a request block. */
#define SVC_RES_DONE 0
#define SVC_RES_FAILED 1
#define SVC_RES_REFUSED 2
#define SVC_RES_BUSY 3
#define SVC_RES_NOTHING_NEW 4
#define SVC_RES_NO_VALUE 5
#define SVC_RES_TOO_LONG 6
#define SVC_RES_NO_EVENTS 7
#define SVC_RES_NOT_PERMITTED 60
/* 1801 (event close): closed and the event deleted, closed while other
 * opens remain, not an event this OS holds open, a concurrent change. */
#define SVC_EVT_CLOSED_DELETED 1
#define SVC_EVT_CLOSED 2
#define SVC_EVT_CLOSE_NOT_FOUND 3
#define SVC_EVT_CLOSE_RACED 4

/* Block sizes of the sized codes. */
#define SVC_NAME_SIZE 256
#define SVC_BOOTLINE_ROOM 1536
#define SVC_BOOTLINE_ROOM_SHORT 150

/* The mailbox through which the module hands the hypervisor the requests
 * that act on other OSes (1403-1407, and the system actions 302 and 303
 * that stop them all): a state word at +0, a sequence number at +4 and
 * the request block from +16. Only a posted block is taken; the module
 * fills the block while it holds the mailbox in the filling state. It lies
 * at a fixed offset of the guest copy (ctrlmod.ld places it), so the
 * hypervisor knows its place without reading anything the guest wrote. */
#define CTRLMOD_MBOX_FREE 0
#define CTRLMOD_MBOX_POSTED 1
#define CTRLMOD_MBOX_TAKEN 2
#define CTRLMOD_MBOX_ANSWERED 3
#define CTRLMOD_MBOX_FILLING 4
#define CTRLMOD_MBOX_STATE_AT 0
#define CTRLMOD_MBOX_SEQUENCE_AT 4
#define CTRLMOD_MBOX_BLOCK_AT 16
#define CTRLMOD_MBOX_BLOCK 276 /* the largest block of 1403-1407 */
#define CTRLMOD_MBOX_SIZE (CTRLMOD_MBOX_BLOCK_AT + CTRLMOD_MBOX_BLOCK)
#define CTRLMOD_MBOX_OFFSET 0x1ED0 /* in the guest copy; the code starts at +16 */
