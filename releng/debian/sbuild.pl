# sbuild's configuration for every build of debian-qa, which
# releng/debian/stages.py names in SBUILD_CONFIG.
#
# The chroot is unpacked under TMPDIR, a folder of the build's own that
# debian-qa removes after it: sbuild's default is /tmp whatever TMPDIR says,
# and an unpack that fails (a full disk) leaves its folder there.
$unshare_tmpdir_template = ($ENV{TMPDIR} || '/tmp') . '/tmp.sbuild.XXXXXXXXXX';
# A cross build's chroot set-up script, whose path is in
# FEET_TO_INCHES_CHROOT_SETUP, runs before the build dependencies go in.
# sbuild splits a command given on its command line at blanks, hence this
# file; in the chroot it joins a command's words into one line for the shell, so
# the script goes as the one word, after a line that makes the host
# architecture its $1.
if (defined $ENV{FEET_TO_INCHES_CHROOT_SETUP}) {
    open(my $setup, '<', $ENV{FEET_TO_INCHES_CHROOT_SETUP})
        or die "cannot read the chroot's set-up script: $!";
    my $script = do { local $/; <$setup> };
    close($setup);
    $external_commands = {
        'chroot-setup-commands' => [["set -- %SBUILD_HOST_ARCH\n$script"]],
    };
}
1;
