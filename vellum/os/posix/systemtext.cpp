/*
 * systemtext.cpp -- the system's texts of the Win32 codes that the library
 * and the program can meet, in the words Windows uses.  The POSIX stand-in
 * for FormatMessageA's FORMAT_MESSAGE_FROM_SYSTEM reads them from here.
 */
#include "vellum/os/posix/systemtext.h"

// Maps a numeric system code to a fixed English text by binary search over a constant table. Each
// entry pairs one code with its text, and the texts carry no line end. A new entry must go in at
// its place in ascending code order, since the search discards half of the remaining range on the
// strength of one comparison; an entry out of order could be missed even though it is in the
// table. The entry count is taken from the array itself, so nothing else needs changing when the
// table grows.
typedef struct SYSTEMTEXT {
    DWORD code;
    const char *text;
} SYSTEMTEXT;

/* Sorted by code. */
static const SYSTEMTEXT kSystemTexts[] = {
    { 0, "The operation completed successfully." },
    { 1, "Incorrect function." },
    { 2, "The system cannot find the file specified." },
    { 3, "The system cannot find the path specified." },
    { 4, "The system cannot open the file." },
    { 5, "Access is denied." },
    { 6, "The handle is invalid." },
    { 8, "Not enough memory resources are available to process this command." },
    { 13, "The data is invalid." },
    { 14, "Not enough memory resources are available to complete this operation." },
    { 15, "The system cannot find the drive specified." },
    { 17, "The system cannot move the file to a different disk drive." },
    { 19, "The media is write protected." },
    { 21, "The device is not ready." },
    { 23, "Data error (cyclic redundancy check)." },
    { 25, "The drive cannot locate a specific area or track on the disk." },
    { 29, "The system cannot write to the specified device." },
    { 30, "The system cannot read from the specified device." },
    { 31, "A device attached to the system is not functioning." },
    { 32, "The process cannot access the file because it is being used by another process." },
    { 33, "The process cannot access the file because another process has locked a portion of the file." },
    { 38, "Reached the end of the file." },
    { 39, "The disk is full." },
    { 50, "The request is not supported." },
    { 80, "The file exists." },
    { 82, "The directory or file cannot be created." },
    { 87, "The parameter is incorrect." },
    { 109, "The pipe has been ended." },
    { 110, "The system cannot open the device or file specified." },
    { 111, "The file name is too long." },
    { 112, "There is not enough space on the disk." },
    { 120, "This function is not supported on this system." },
    { 122, "The data area passed to a system call is too small." },
    { 123, "The filename, directory name, or volume label syntax is incorrect." },
    { 126, "The specified module could not be found." },
    { 127, "The specified procedure could not be found." },
    { 131, "An attempt was made to move the file pointer before the beginning of the file." },
    { 145, "The directory is not empty." },
    { 161, "The specified path is invalid." },
    { 170, "The requested resource is in use." },
    { 183, "Cannot create a file when that file already exists." },
    { 193, "%1 is not a valid Win32 application." },
    { 206, "The filename or extension is too long." },
    { 234, "More data is available." },
    { 259, "No more data is available." },
    { 267, "The directory name is invalid." },
    { 317, "The system cannot find message text for message number 0x%1 in the message file for %2." },
    { 487, "Attempt to access invalid address." },
    { 534, "Arithmetic result exceeded 32 bits." },
    { 998, "Invalid access to memory location." },
    { 1006, "The volume for a file has been externally altered so that the opened file is no longer valid." },
    { 1009, "The configuration registry database is corrupt." },
    { 1010, "The configuration registry key is invalid." },
    { 1011, "The configuration registry key could not be opened." },
    { 1012, "The configuration registry key could not be read." },
    { 1013, "The configuration registry key could not be written." },
    { 1016, "An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or write out, or flush, one of the files that contain the system's image of the registry." },
    { 1018, "Illegal operation attempted on a registry key that has been marked for deletion." },
    { 1244, "The operation being requested was not performed because the user has not been authenticated." },
    { 1400, "Invalid window handle." },
    { 1460, "This operation returned because the timeout period expired." },
    { 1812, "The specified image file did not contain a resource section." },
    { 1813, "The specified resource type cannot be found in the image file." },
    { 1814, "The specified resource name cannot be found in the image file." },
    { 1815, "The specified resource language ID cannot be found in the image file." },
    { 1921, "The name of the file cannot be resolved by the system." },
};

// Returns a pointer to constant text that lives as long as the program, so the caller must neither
// free nor change it. Inserts such as %1 in the text for 193 are returned as they stand, not
// filled in.
const char *VOsPosixSystemText(DWORD code)
{
    size_t low = 0;
    // The range is half open: `low` is the first candidate and `high` is one past the last, so it
    // starts at the entry count.
    size_t high = sizeof kSystemTexts / sizeof kSystemTexts[0];
    // With 65 entries, code 5 is found by looking at indexes 32 (code 122), 16 (29), 8 (13), 4
    // (4), 6 (6) and then 5, which matches.
    while (low < high) {
        size_t mid = (low + high) / 2;
        if (kSystemTexts[mid].code == code)
            return kSystemTexts[mid].text;
        // The entry at mid has been ruled out by now. Going up, `low` must pass it, or a range of
        // one entry would never shrink; going down, `high` may equal mid because `high` is itself
        // excluded.
        if (kSystemTexts[mid].code < code)
            low = mid + 1;
        else
            high = mid;
    }
    // Reached when the range is empty. Code 7, which falls between the entries for 6 and 8, ends
    // with low and high both at 7 and gives NULL, so callers must be ready for a code without a
    // text.
    return NULL;
}
