#!/usr/bin/env python3
"""Catalog messages (commands 21001..21022) on top of the cloudproto codec; python3 stdlib only.

Importing this module adds the 36 catalog message classes to cloudproto.MESSAGES, so that
cloudproto.decode / encode and StreamCutter handle them.

Command line:
  catalogproto.py samples          print "name hex" for every catalog sample message
  catalogproto.py check FILE       decode each "name hex" line of FILE and compare it with the sample
"""

import sys

import cloudproto as cp
from cloudproto import REQUEST, RESPONSE, PREFIX, message

STATUS = ("rec", "FileEntry")  # the catalog's file status record

CATALOG = {}


def catalog(name, mtype, cmd, fields, optional=()):
    message(name, mtype, cmd, fields, optional)
    CATALOG[name] = cp.MESSAGES[name]


def pair(op, cmd, request, response):
    catalog("CFc2cs%sMessage" % op, REQUEST, cmd, request)
    catalog("CResFc2cs%sMessage" % op, RESPONSE, cmd, response)


BUCKET_FILE = [("bucket", "str"), ("file", "str")]
FILE_ENTRY = BUCKET_FILE + [("bucketId", "u64"), ("fileId", "u64")]

pair("LoginCatalogService", 21010, [("username", "str"), ("password", "str")],
     PREFIX + [("encryptType", "str"), ("realm", "str"), ("random", "str"), ("token", "str"), ("addr", "str"),
               ("port", "u32"), ("userid", "u32")])
cp.MESSAGES["CResFc2csLoginCatalogServiceMessage"]["optional"].add("userid")
pair("HeartBeat", 21018, [], [])
pair("CreateBucket", 21012, [("bucket", "str"), ("bucketId", "u64")], PREFIX)
pair("RemoveBucket", 21013, [("bucket", "str")], PREFIX)
pair("FindBucket", 21014, [("bucket", "str")], PREFIX + [("bucketId", "u64")])
pair("ListBucket", 21015, [("pageIndex", "u32"), ("pageSize", "u32")], PREFIX + [("names", ("list", "str"))])
pair("SetBucketCapacity", 21020, [("bucket", "str"), ("capacity", "u64")], PREFIX)
pair("SetBucketPrivilege", 21021, [("bucket", "str"), ("privilege", "u8")], PREFIX)
pair("GetBucketInfo", 21022, [("bucket", "str")],
     PREFIX + [("bucket", "str"), ("bucketId", "u64"), ("capacity", "u64"), ("usedCapacity", "u64"),
               ("ownerId", "u32"), ("privilege", "u8")])
pair("CreateFile", 21001, FILE_ENTRY + [("offset", "u64"), ("fileType", "u8")], PREFIX)
pair("CloseFile", 21003, FILE_ENTRY + [("length", "i64"), ("fileType", "u8")], PREFIX)
pair("DeleteFile", 21004, BUCKET_FILE, PREFIX)
pair("RenameFile", 21005, BUCKET_FILE + [("newFile", "str")], PREFIX)
pair("OpenFile", 21006, BUCKET_FILE,
     PREFIX + [("bucketId", "u64"), ("fileId", "u64"), ("length", "i64"), ("offset", "u64"), ("type", "u8"),
               ("isclosed", "u8")])
pair("UpdateFile", 21008, FILE_ENTRY + [("fileType", "u8"), ("length", "i64"), ("modifyTime", "u32")], PREFIX)
pair("GetFileInfo", 21011, BUCKET_FILE,
     PREFIX + [("length", "i64"), ("offset", "u64"), ("modifyTime", "u32"), ("createTime", "u32"), ("type", "u8"),
               ("isclosed", "u8")])
LIST_RESPONSE = PREFIX + [("files", ("list", "str")), ("status", ("list", STATUS))]
pair("ListFileRange", 21016,
     [("bucket", "str"), ("begin", "str"), ("end", "str"), ("bucketId", "u64"), ("pageSize", "u32"),
      ("wantAttr", "u8")], LIST_RESPONSE)
pair("ListFilePrefix", 21019,
     [("bucket", "str"), ("prefix", "str"), ("delimiter", "str"), ("begin", "str"), ("bucketId", "u64"),
      ("pageSize", "u32"), ("wantAttr", "u8")], LIST_RESPONSE)

cp.BY_KEY.update({(m["type"], m["cmd"]): m for m in CATALOG.values()})


def entry(name, length, ctime, mtime):
    return {"fileName": name, "fileLength": length, "createTime": ctime, "modifyTime": mtime}


OK = {"failed": 0, "errorCode": 0}

# One filled-in value set per catalog message, shared with the C++ cross-check.
SAMPLES = {
    "CFc2csLoginCatalogServiceMessage": (1, {"username": "station01", "password": "0123456789abcdef0123456789abcdef"}),
    "CResFc2csLoginCatalogServiceMessage": (1, dict(OK, encryptType="md5", realm="kelm", random="9a8b7c",
                                                    token="tok-55aa", addr="10.1.2.3", port=9100, userid=42)),
    "CFc2csHeartBeatMessage": (2, {}),
    "CResFc2csHeartBeatMessage": (2, {}),
    "CFc2csCreateBucketMessage": (3, {"bucket": "cam-07", "bucketId": 0x0102030405060708}),
    "CResFc2csCreateBucketMessage": (3, {"failed": 0xFF, "errorCode": -80005}),
    "CFc2csRemoveBucketMessage": (4, {"bucket": "cam-07"}),
    "CResFc2csRemoveBucketMessage": (4, {"failed": 0xFF, "errorCode": -80006}),
    "CFc2csFindBucketMessage": (5, {"bucket": "abc"}),
    "CResFc2csFindBucketMessage": (5, dict(OK, bucketId=0xFEDCBA9876543210)),
    "CFc2csListBucketMessage": (6, {"pageIndex": 2, "pageSize": 50}),
    "CResFc2csListBucketMessage": (6, dict(OK, names=["a", "", "cam-07"])),
    "CFc2csSetBucketCapacityMessage": (7, {"bucket": "cam-07", "capacity": 1 << 40}),
    "CResFc2csSetBucketCapacityMessage": (7, OK),
    "CFc2csSetBucketPrivilegeMessage": (8, {"bucket": "cam-07", "privilege": 2}),
    "CResFc2csSetBucketPrivilegeMessage": (8, {"failed": 0xFF, "errorCode": -60009}),
    "CFc2csGetBucketInfoMessage": (9, {"bucket": "cam-07"}),
    "CResFc2csGetBucketInfoMessage": (9, dict(OK, bucket="cam-07", bucketId=77, capacity=1 << 40,
                                              usedCapacity=123456789, ownerId=42, privilege=1)),
    "CFc2csCreateFileMessage": (10, {"bucket": "cam-07", "file": "2026/a.mp4", "bucketId": 77, "fileId": 1 << 33,
                                     "offset": 104857600, "fileType": 1}),
    "CResFc2csCreateFileMessage": (10, OK),
    "CFc2csCloseFileMessage": (11, {"bucket": "cam-07", "file": "2026/a.mp4", "bucketId": 77, "fileId": 1 << 33,
                                    "length": 5000000000, "fileType": 0}),
    "CResFc2csCloseFileMessage": (11, OK),
    "CFc2csDeleteFileMessage": (12, {"bucket": "cam-07", "file": "old.mp4"}),
    "CResFc2csDeleteFileMessage": (12, {"failed": 0xFF, "errorCode": -80002}),
    "CFc2csRenameFileMessage": (13, {"bucket": "cam-07", "file": "a.mp4", "newFile": "b.mp4"}),
    "CResFc2csRenameFileMessage": (13, OK),
    "CFc2csOpenFileMessage": (14, {"bucket": "cam-07", "file": "a.mp4"}),
    "CResFc2csOpenFileMessage": (14, dict(OK, bucketId=77, fileId=99, length=123456789012, offset=4096, type=0,
                                          isclosed=1)),
    "CFc2csUpdateFileMessage": (15, {"bucket": "cam-07", "file": "a.mp4", "bucketId": 77, "fileId": 99,
                                     "fileType": 1, "length": 65536, "modifyTime": 1767225600}),
    "CResFc2csUpdateFileMessage": (15, OK),
    "CFc2csGetFileInfoMessage": (16, {"bucket": "cam-07", "file": "a.mp4"}),
    "CResFc2csGetFileInfoMessage": (16, dict(OK, length=65536, offset=8192, modifyTime=1767225700,
                                             createTime=1767225600, type=1, isclosed=0)),
    "CFc2csListFileRangeMessage": (17, {"bucket": "cam-07", "begin": "cam-07/a", "end": "cam-07/z", "bucketId": 77,
                                        "pageSize": 100, "wantAttr": 1}),
    "CResFc2csListFileRangeMessage": (17, dict(OK, files=[], status=[entry("cam-07/a.mp4", 10, 1, 2),
                                                                     entry("cam-07/d/b.mp4", 1 << 35, 3, 4)])),
    "CFc2csListFilePrefixMessage": (18, {"bucket": "cam-07", "prefix": "cam-07/d/", "delimiter": "",
                                         "begin": "cam-07/d/b", "bucketId": 77, "pageSize": 10, "wantAttr": 1}),
    "CResFc2csListFilePrefixMessage": (18, dict(OK, files=["cam-07/x", "cam-07/y"], status=[])),
}


def sample_bytes(name):
    seq, values = SAMPLES[name]
    return cp.encode(name, values, seq)


def main(argv):
    return cp.sample_main(argv, SAMPLES, __doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
