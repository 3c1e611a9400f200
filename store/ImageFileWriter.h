// Writes a downloaded image into its place in the store, through AtomicFileWriter, and compares it with
// the file already there as it goes. When the download turns out to hold exactly the bytes the store
// already has (the same build fetched again, as a bench that runs -G -U for every device does), the
// stored file is left as it is: no flush, no rename, no disk writes. Until the first difference the
// temporary file is not handed to the disk, so dropping it then costs next to nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "store/AtomicFileWriter.h"
#include "store/ImageBytes.h"

class ImageFileWriter {
  public:
    explicit ImageFileWriter(const std::string& path);
    ~ImageFileWriter();
    ImageFileWriter(const ImageFileWriter&) = delete;
    ImageFileWriter& operator=(const ImageFileWriter&) = delete;

    bool Ok() const { return writer_.Ok(); }
    int Error() const { return writer_.Error(); }
    // The temporary file: it holds every byte written, whether or not they were new.
    const std::string& TempPath() const { return writer_.TempPath(); }

    // The next bytes of the image, in order.
    bool Write(const void* bytes, size_t length);
    // After the last Write: true when the stored file holds exactly the bytes written.
    bool Unchanged() const;
    // As AtomicFileWriter's; with the stored file unchanged there is nothing to flush or put in place.
    bool Flush();
    bool Commit();
    void Discard();

  private:
    // False when the next `length` bytes of the stored file differ from `bytes` or cannot be read.
    bool SameAsStored(const unsigned char* bytes, size_t length);
    void StopComparing();

    AtomicFileWriter writer_;
    int stored_ = -1;  // the file already in place, while everything written so far matches it
    uint64_t storedSize_ = 0;
    uint64_t written_ = 0;
    uint64_t handedToDisk_ = 0;  // written_ when the disk was last asked to start
    ImageBytes scratch_;
};
