# Prints the template of the folder that sbuild unpacks its chroot into, as
# the configuration that SBUILD_CONFIG names sets it, for the sbuild stand-in.
do $ENV{SBUILD_CONFIG} or die "cannot read SBUILD_CONFIG ($ENV{SBUILD_CONFIG}): $@$!";
print "$unshare_tmpdir_template\n";
