#!/bin/sh
# Starts the hub with its defaults until the full local system exists.
exec build/quorix-connect-hub "$@"
