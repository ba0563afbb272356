// The station's view of the cloud store: one client for the configured catalog server, its
// connection state, and the upload of one local file at a time into a bucket. Used by the
// upload thread, but for the commit of a written file (CommitFile), which may run on another
// thread while the next file is written; the state arrives on a client thread. No lock: what
// CommitFile shares with the upload thread is atomic.
#pragma once

#include "Kelm/Kelm.h"

#include <atomic>
#include <cstdint>
#include <string>

class VkCloud : public Orvex::Kelm::IKelmListener {
public:
    VkCloud();
    ~VkCloud() override;
    VkCloud(const VkCloud &) = delete;
    VkCloud &operator=(const VkCloud &) = delete;

    // Starts the client and logs in; true at once when already started. Null texts are
    // refused here, empty ones and port 0 by the client. An address longer than 31 bytes is
    // refused. The texts need live only for the call.
    bool Init(const char *address, int port, const char *user, const char *password);
    // Stops the client; true when it was not started or stopped cleanly (else it stays started).
    bool Close();
    bool IsInitialized() const { return m_started; }
    // 0 not connected, 1 connected, 2 failed; 1 until the client reports otherwise.
    int GetState() const { return m_state.load(); }
    // The address the client was started for.
    const char *GetAddress() const { return m_address; }

    // Creates the bucket named by the text before the first "/" of a stored name; one that
    // exists already counts as created.
    bool CreateBucket(const char *storedName);
    // Uploads a whole local file (UTF-8 path) under the stored name "bucket/name", replacing a
    // file of that name; pictures go as small files (bigFile false). Read before each piece,
    // goOn false stops the upload. True only when every byte was written and the file was
    // committed at the servers.
    bool UploadFile(const char *localPath, const char *storedName, bool bigFile, const std::atomic<bool> &goOn);
    // UploadFile in two steps, so that a file's commit can wait for the servers while the next
    // file is written. WriteFile does all of it but the commit and hands the written cloud file
    // out open; false when anything failed (then the cloud file was closed with what was written
    // and counts for nothing). Upload thread only.
    bool WriteFile(const char *localPath, const char *storedName, bool bigFile, const std::atomic<bool> &goOn,
                   Orvex::Kelm::CFile &written);
    // Closes a file that WriteFile handed out; true when the servers committed it. Any one
    // thread, while the client is started (Close waits for nothing: the caller ends this first).
    bool CommitFile(Orvex::Kelm::CFile &written);

    // Reads until count bytes are in the buffer: count, or the result of the read that
    // delivered nothing (0 at the end of the file, negative on an error).
    static int ReadFully(int fd, char *buffer, int count);

    void onStateChanged(Orvex::Kelm::CKelmFileSystem *sender, int state) override;

private:
    bool ReadLayouts();
    void DropClient();

    bool m_started = false;
    Orvex::Kelm::Config m_config{};
    std::atomic<Orvex::Kelm::CKelmFileSystem *> m_client{nullptr};
    Orvex::Kelm::CBucket m_bucket;
    // The bucket an upload of this session already made sure of: the next files into it need no
    // round trip to the catalog for it. Forgotten when an upload fails and with the client.
    std::string m_bucketReady;
    // A commit failed since the upload thread last made sure of the bucket (set by CommitFile on
    // whichever thread runs it, taken by WriteFile).
    std::atomic<bool> m_bucketDoubt{false};
    std::atomic<int> m_state{1};
    char m_address[32] = {};
    Orvex::Kelm::CRedundanceCaps m_layouts;
};
