/*
 * resource.h -- resource ids of the pre-patch program, shared by its .rc
 * file and its sources.
 */
#ifndef PATCHER_PREPATCH_RESOURCE_H
#define PATCHER_PREPATCH_RESOURCE_H

#define IDI_PREPATCH 1
#define IDD_ERROR_DIALOG 113
#define IDC_LOG_TEXT 1001
#define IDC_SHOW_DETAILS 1002
#define IDC_HIDE_DETAILS 1003
#define IDC_SUMMARY 1004

#endif /* PATCHER_PREPATCH_RESOURCE_H */
