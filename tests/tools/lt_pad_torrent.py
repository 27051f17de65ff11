#!/usr/bin/env python3
"""A torrent made by libtorrent, for the verify tests: libtorrent 2's hybrid form, whose
v1 file list has a pad file (attribute "p") after every file that does not end on a piece.

Usage: lt_pad_torrent.py CONTENT_FOLDER PIECE_LENGTH OUT. The torrent's name is the
folder's name; its files are the files under it.
"""
import os
import sys

import libtorrent as lt


def main():
    folder, piece, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    fs = lt.file_storage()
    lt.add_files(fs, folder)
    ct = lt.create_torrent(fs, piece)
    lt.set_piece_hashes(ct, os.path.dirname(os.path.abspath(folder)))
    with open(out, "wb") as f:
        f.write(lt.bencode(ct.generate()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
