"""The saved-model container: a checksummed file of JSON and raw arrays.

Layout (all integers unsigned, little-endian):

    offset  size  content
    0       12    the line b"ZELVO-GAM 2\\n": magic, a space, the format version, a line feed
    12      8     L, the number of content bytes
    20      32    SHA-256 digest of the L content bytes
    52      L     content

The content is

    0       8     J, the number of JSON bytes
    8       J     one JSON object (UTF-8) whose "blocks" member lists the raw blocks in
                  order, each as {"dtype": ..., "shape": [...]}
    8 + J   ...   the blocks back to back, each the little-endian bytes of its array in
                  row-major order (dtype "bytes" is a plain byte string)

and ends exactly where the last block ends. A reader checks the header, the
length and the checksum before it parses anything, and never unpickles: the
JSON holds plain values only, and a block is only ever read as numbers.

Files written before this format start with b"ZELVO-GAM 1\\n" followed by a
pickle; they are refused with a message saying how to convert a trusted one.

Writing is atomic: the bytes go to a temporary file in the target's
directory, which is flushed and synced and then renamed over the target, so
a save that fails or is killed leaves the previous file as it was.
"""

import errno
import hashlib
import json
import os
import re
import struct
import tempfile

import numpy as np

FORMAT_VERSION = 2
LEGACY_VERSION = 1
MAGIC_LINE = b"ZELVO-GAM %d\n" % FORMAT_VERSION
HEADER = struct.Struct("<Q32s")
HEADER_LEN = len(MAGIC_LINE) + HEADER.size
JSON_LEN = struct.Struct("<Q")
# The magic line of any version: at most this many bytes are read to find it.
_VERSION_LINE = re.compile(rb"ZELVO-GAM (\d{1,9})\n")
_MAX_LINE = 24
# Array kinds a block may hold, by the name the JSON gives them.
BLOCK_DTYPES = {
    "bytes": np.dtype("u1"), "uint8": np.dtype("u1"), "bool": np.dtype("?"),
    "float64": np.dtype("<f8"), "float32": np.dtype("<f4"),
    "int64": np.dtype("<i8"), "int32": np.dtype("<i4"),
    "uint64": np.dtype("<u8"), "uint32": np.dtype("<u4"),
}
# Bytes handed to one write call when saving.
WRITE_CHUNK = 1 << 20

LEGACY_MESSAGE = ("%s was saved by an older zelvo as a pickle, which can run code when read; "
                  "if you trust the file, convert it once with "
                  "zelvo.convert_legacy_save(path, trusted=True)")
CHECKSUM_MESSAGE = "the file is corrupt or was modified: its checksum does not match"


class SaveFormatError(ValueError):
    """A saved model that cannot be read: truncated, modified, or not a model at all."""


def block_dtype_name(array):
    """The block dtype name for an array, or None when blocks cannot hold it."""
    for name, dtype in BLOCK_DTYPES.items():
        if name != "bytes" and array.dtype.kind == dtype.kind \
                and array.dtype.itemsize == dtype.itemsize:
            return name
    return None


# -- writing ------------------------------------------------------------------------------


def pack(document, blocks):
    """The file bytes for a JSON-ready ``document`` and its ``blocks``.

    ``blocks`` is a list of bytes objects and NumPy arrays; the document's
    "blocks" member is filled in here, in the same order.
    """
    table, payload = [], []
    for block in blocks:
        if isinstance(block, (bytes, bytearray)):
            table.append({"dtype": "bytes", "shape": [len(block)]})
            payload.append(bytes(block))
            continue
        name = block_dtype_name(block)
        if name is None:
            raise TypeError("no block kind for arrays of dtype %s" % block.dtype)
        table.append({"dtype": name, "shape": [int(s) for s in block.shape]})
        payload.append(np.ascontiguousarray(block, dtype=BLOCK_DTYPES[name]).tobytes())
    document = dict(document, blocks=table)
    text = json.dumps(document, ensure_ascii=False, allow_nan=False,
                      separators=(",", ":")).encode("utf-8")
    content = b"".join([JSON_LEN.pack(len(text)), text] + payload)
    digest = hashlib.sha256(content).digest()
    return MAGIC_LINE + HEADER.pack(len(content), digest) + content


def _write_all(fh, data):
    """Write ``data`` to the open binary file in chunks."""
    view = memoryview(data)
    for start in range(0, len(view), WRITE_CHUNK):
        fh.write(view[start:start + WRITE_CHUNK])


def _new_file_mode():
    """Permissions a plain open() would give a new file under the current umask."""
    mask = os.umask(0)
    os.umask(mask)
    return 0o666 & ~mask


def _sync_directory(directory):
    """Make a rename in ``directory`` durable where the platform allows it."""
    try:
        fd = os.open(directory, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError as err:
        if err.errno not in (errno.EINVAL, errno.EBADF, errno.ENOTSUP):
            raise
    finally:
        os.close(fd)


def write_atomic(path, data):
    """Replace ``path`` by a file holding ``data``, all at once or not at all.

    The bytes are written to a temporary file beside the target, synced, and
    renamed over it; on any failure the temporary file is removed and the
    target keeps its old content. A symbolic link is followed, so its target
    is replaced and the link kept.
    """
    target = os.path.realpath(os.fspath(path))
    directory, name = os.path.split(target)
    try:
        mode = os.stat(target).st_mode & 0o7777
    except FileNotFoundError:
        mode = _new_file_mode()
    fd, tmp = tempfile.mkstemp(prefix="." + name + ".", suffix=".tmp", dir=directory)
    try:
        with os.fdopen(fd, "wb") as fh:
            _write_all(fh, data)
            fh.flush()
            os.fsync(fh.fileno())
        os.chmod(tmp, mode)
        os.replace(tmp, target)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    _sync_directory(directory)


# -- reading ------------------------------------------------------------------------------


def _is_cut_magic_line(head):
    """True when ``head`` is the start of a magic line that ends too early."""
    prefix = b"ZELVO-GAM "
    if len(head) <= len(prefix):
        return prefix.startswith(head)
    return head.startswith(prefix) and head[len(prefix):].isdigit() and len(head) < _MAX_LINE


def check_header(head, file_size, where):
    """Check the magic line and return (content length, digest); ``head`` holds the
    file's first HEADER_LEN bytes (fewer if the file is shorter)."""
    match = _VERSION_LINE.match(head[:_MAX_LINE])
    if not match:
        if not head:
            raise SaveFormatError("%s is empty, not a saved model" % where)
        if _is_cut_magic_line(head):
            raise SaveFormatError("%s is truncated: it ends inside the header (%d bytes)"
                                  % (where, len(head)))
        raise SaveFormatError("%s is not a model saved by GamResults.save (it starts with %r)"
                              % (where, head[:16]))
    version = int(match.group(1))
    if version == LEGACY_VERSION:
        raise SaveFormatError(LEGACY_MESSAGE % where)
    if version != FORMAT_VERSION:
        raise SaveFormatError("%s was saved in format version %d, which this zelvo cannot read "
                              "(it reads version %d); load it with the zelvo that saved it"
                              % (where, version, FORMAT_VERSION))
    if len(head) < HEADER_LEN:
        raise SaveFormatError("%s is truncated: it ends inside the header (%d of %d bytes)"
                              % (where, len(head), HEADER_LEN))
    length, digest = HEADER.unpack(head[len(MAGIC_LINE):HEADER_LEN])
    have = file_size - HEADER_LEN
    if have < length:
        raise SaveFormatError("%s is truncated: its header announces %d bytes of model, but "
                              "only %d follow" % (where, length, have))
    if have > length:
        raise SaveFormatError("%s has %d unexpected bytes after the end of the model"
                              % (where, have - length))
    return length, digest


def check_content(content, digest, where):
    if hashlib.sha256(content).digest() != digest:
        raise SaveFormatError("%s: %s" % (where, CHECKSUM_MESSAGE))


def read_file(path):
    """The checked content bytes of the saved model at ``path``."""
    where = repr(os.fspath(path))
    with open(path, "rb") as fh:
        size = os.fstat(fh.fileno()).st_size
        head = fh.read(HEADER_LEN)
        length, digest = check_header(head, size, where)
        content = fh.read(length)
    if len(content) != length:  # the file shrank while it was read
        raise SaveFormatError("%s is truncated: its header announces %d bytes of model, but "
                              "only %d follow" % (where, length, len(content)))
    check_content(content, digest, where)
    return content, where


def split_bytes(data, where):
    """The checked content of a whole saved model held in memory."""
    data = bytes(data)
    length, digest = check_header(data[:HEADER_LEN], len(data), where)
    content = data[HEADER_LEN:HEADER_LEN + length]
    check_content(content, digest, where)
    return content


def _no_duplicates(pairs):
    out = {}
    for key, value in pairs:
        if key in out:
            raise ValueError("the member %r appears twice" % key)
        out[key] = value
    return out


def _reject_constant(name):
    raise ValueError("%s is not a JSON number" % name)


def unpack(content, where):
    """The JSON document and its blocks (NumPy arrays, or bytes) from checked content."""
    if len(content) < JSON_LEN.size:
        raise SaveFormatError("%s is not a valid saved model: it holds no model description" % where)
    (json_len,) = JSON_LEN.unpack(content[:JSON_LEN.size])
    end = JSON_LEN.size + json_len
    if end > len(content):
        raise SaveFormatError("%s is not a valid saved model: its description runs past the end of the "
                              "file" % where)
    try:
        text = content[JSON_LEN.size:end].decode("utf-8")
        document = json.loads(text, object_pairs_hook=_no_duplicates,
                              parse_constant=_reject_constant)
    except (ValueError, RecursionError) as err:
        raise SaveFormatError("%s is not a valid saved model: its description is not valid JSON (%s)"
                              % (where, err)) from None
    if not isinstance(document, dict):
        raise SaveFormatError("%s is not a valid saved model: its description is not a JSON object"
                              % where)
    blocks = _read_blocks(document.get("blocks"), content, end, where)
    return document, blocks


def _read_blocks(table, content, offset, where):
    if not isinstance(table, list):
        raise SaveFormatError("%s is not a valid saved model: its description has no list of "
                              "blocks" % where)
    blocks = []
    for i, entry in enumerate(table):
        if not isinstance(entry, dict) or set(entry) != {"dtype", "shape"} \
                or not isinstance(entry["dtype"], str) or entry["dtype"] not in BLOCK_DTYPES or not isinstance(entry["shape"], list) \
                or not all(type(s) is int and s >= 0 for s in entry["shape"]) \
                or (entry["dtype"] == "bytes" and len(entry["shape"]) != 1):
            raise SaveFormatError("%s is not a valid saved model: block %d is not described by a "
                                  "known dtype and a shape of non-negative integers" % (where, i))
        dtype = BLOCK_DTYPES[entry["dtype"]]
        count = 1
        for s in entry["shape"]:
            count *= s
        size = count * dtype.itemsize
        if size > len(content) - offset:
            raise SaveFormatError("%s is not a valid saved model: block %d runs past the end of "
                                  "the file" % (where, i))
        raw = content[offset:offset + size]
        offset += size
        if entry["dtype"] == "bytes":
            blocks.append(raw)
        else:
            array = np.frombuffer(raw, dtype=dtype).reshape(entry["shape"])
            blocks.append(array.astype(dtype.newbyteorder("="), copy=True))
    if offset != len(content):
        raise SaveFormatError("%s is not a valid saved model: %d bytes after the last block "
                              "belong to nothing"
                              % (where, len(content) - offset))
    return blocks
