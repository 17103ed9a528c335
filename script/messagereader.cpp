/*
 * Reads one stored message from front to back, either through the store given at construction or
 * from a plain stdio stream. open() decides which of the two handles is set, and readline() and
 * read() then follow that handle. With neither set, both report the end.
 */
#include "script/messagereader.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "store/mailstore.h"
#include "platform/nativepath.h"

bool messagereader::open(const refstring& path)
{
    close();
    if (store) {
        file = store->openfile(path, 1);
        uint64_t n = store->filesize(file);
        length = n > UINT32_MAX ? UINT32_MAX : (uint32_t)n;
        return file != nullptr && file->stream != nullptr;
    }
    direct = fopen(nativepath(path.c_str()).c_str(), "rb");
    if (!direct)
        return false;
    struct stat st;
    if (fstat(fileno(direct), &st) == 0)
        length = st.st_size > (off_t)UINT32_MAX ? UINT32_MAX : (uint32_t)st.st_size;
    return true;
}

bool messagereader::readline(std::string& line)
{
    line.clear();
    char buffer[1024];
    for (;;) {
        int n = 0;
        if (file)
            n = store->readline(file, buffer, (int)sizeof buffer, '\n', 0);
        else if (direct) {
            char* whole = nullptr;
            size_t capacity = 0;
            ssize_t got = getline(&whole, &capacity, direct);
            if (got > 0)
                line.append(whole, (size_t)got);
            // getline may allocate the buffer even when it fails, so it is freed on the
            // end-of-file path too.
            free(whole);
            return got > 0;
        }
        // An end reached after a partial piece still delivers that piece as the last line; a call
        // that gathers nothing answers false.
        if (n <= 0)
            return !line.empty();
        line.append(buffer, (size_t)n);
        if (line.back() == '\n')
            return true;
    }
}

int messagereader::read(char* buffer, int count)
{
    if (file)
        return store->read(file, buffer, count);
    if (direct)
        return (int)fread(buffer, 1, (size_t)count, direct);
    return 0;
}

void messagereader::close()
{
    if (file)
        store->close(file);
    file = nullptr;
    if (direct)
        fclose(direct);
    direct = nullptr;
    length = 0;
}
