#!/usr/bin/env bash
# birdtool's signatures against the real minisign tool: keys and signatures
# birdtool makes are accepted by `minisign -V`, and signatures minisign makes
# (prehashed and legacy) by `birdtool verify`; a changed byte, another key,
# an altered trusted comment and a damaged signature file are refused with
# status 1 and one sentence; keygen never replaces a key and keeps the secret
# key private.
command -v minisign >/dev/null 2>&1 || { echo "minisign is not installed: skipped"; exit 77; }
. "$(dirname "$0")/lib/bird_common.bash"

# Runs minisign with no terminal input (an unencrypted key never asks for a
# password; anything that would ask fails instead of waiting).
ms() {
    CASE="minisign $*"
    timeout 60 minisign "$@" </dev/null >"$OUT" 2>"$ERR"
    RC=$?
}

# One line on standard error, exactly: status 1 and the sentence.
expect_refusal() { # sentence
    expect_rc 1
    expect_text stderr "$1\n"
    [ ! -s "$OUT" ] || fail "$CASE: printed [$(cat "$OUT")]"
}

key_id() { # public key file: the id in its comment
    sed -n '1s/^untrusted comment: minisign public key //p' "$1"
}

bt create -o fw.bird --info build=4711,version=2.15.0,serial=40F5849A,model=IOBoard16 \
    --loader addr=0x0,size=2K --firmware addr=0x8000,size=64K,fill=random,seed=7
expect_rc 0

# --- keygen ------------------------------------------------------------------
bt keygen release
expect_rc 0
[ -f release.pub ] && [ -f release.key ] || fail "keygen wrote no key pair"
[ "$(stat -c %a release.key)" = 600 ] || fail "release.key has mode $(stat -c %a release.key)"
id=$(key_id release.pub)
expect_line stdout "key id: $id"
[ "$(head -n1 release.key)" = "untrusted comment: minisign encrypted secret key" ] ||
    fail "secret key comment: $(head -n1 release.key)"
[ "$(wc -l <release.pub) $(wc -l <release.key)" = "2 2" ] || fail "key files are not two lines each"

# It never replaces a key, whichever of the two exists, nor writes through a link.
cp release.key release.key.orig
bt keygen release
expect_refusal "birdtool: release.key already exists, and keygen never replaces a key"
cmp -s release.key release.key.orig || fail "keygen changed an existing key"
mv release.key other.key
bt keygen release
expect_refusal "birdtool: release.pub already exists, and keygen never replaces a key"
[ ! -e release.key ] || fail "keygen wrote a secret key beside an existing public key"
mv other.key release.key
ln -s elsewhere.key linked.key
bt keygen linked
expect_refusal "birdtool: linked.key already exists, and keygen never replaces a key"
[ ! -e elsewhere.key ] || fail "keygen wrote through a symbolic link"

# --- birdtool signs, minisign checks -------------------------------------------
bt sign release.key fw.bird
expect_rc 0
expect_line stdout "Trusted comment: model=IOBoard16 build=4711"
ms -V -p release.pub -m fw.bird
expect_rc 0
expect_line stdout "Trusted comment: model=IOBoard16 build=4711"
bt verify release.pub fw.bird
expect_rc 0
expect_text stdout "Signature and comment signature verified\nTrusted comment: model=IOBoard16 build=4711\n"
ls -a | grep -q '\.tmp$' && fail "sign left a temporary file: $(ls -a)"

# A file that is not BIRD needs -c; with it, any file is signed.
printf 'release notes\n' >notes.txt
bt sign release.key notes.txt
expect_refusal "birdtool: notes.txt is not a BIRD file with an identity block; give the trusted comment with -c"
[ ! -e notes.txt.minisig ] || fail "sign wrote a signature without a comment"
bt sign release.key notes.txt -c "notes for 2.15.0"
expect_rc 0
ms -V -p release.pub -m notes.txt
expect_rc 0
expect_line stdout "Trusted comment: notes for 2.15.0"

# --- minisign signs, birdtool checks -------------------------------------------
ms -G -W -p tool.pub -s tool.key
expect_rc 0
tool_id=$(key_id tool.pub)
cp fw.bird tool.bird
for mode in prehashed legacy; do
    flag=()
    [ "$mode" = legacy ] && flag=(-l)
    ms -S "${flag[@]}" -s tool.key -m tool.bird -t "$mode build=4711"
    expect_rc 0
    bt verify tool.pub tool.bird
    expect_rc 0
    expect_text stdout "Signature and comment signature verified\nTrusted comment: $mode build=4711\n"
done
# birdtool signs with a key minisign made.
bt sign tool.key notes.txt -c "signed with the tool's key"
expect_rc 0
ms -V -p tool.pub -m notes.txt
expect_rc 0

# --- refusals ------------------------------------------------------------------
bt sign release.key fw.bird
expect_rc 0
cp fw.bird changed.bird
cp fw.bird.minisig changed.bird.minisig
printf '\x55' | dd of=changed.bird bs=1 seek=100 conv=notrunc status=none
cmp -s changed.bird fw.bird && fail "the byte was not changed"
bt verify release.pub changed.bird
expect_refusal "birdtool: changed.bird does not match its signature changed.bird.minisig: the file was changed or the signature is not its own"
ms -V -p release.pub -m changed.bird
expect_rc 1

bt verify tool.pub fw.bird
expect_refusal "birdtool: fw.bird.minisig was made with key $id, not with key $tool_id of tool.pub"

# A wrong comment signed on purpose checks; the same comment edited does not.
bt sign release.key fw.bird -c "model=IOBoard16 build=4712"
expect_rc 0
bt verify release.pub fw.bird
expect_rc 0
expect_line stdout "Trusted comment: model=IOBoard16 build=4712"
sed -i 's/^trusted comment: .*/trusted comment: model=IOBoard16 build=9999/' fw.bird.minisig
bt verify release.pub fw.bird
expect_refusal "birdtool: the trusted comment of fw.bird.minisig was altered: its signature does not hold"
ms -V -p release.pub -m fw.bird
expect_rc 1

bt verify release.pub plain.bird
expect_refusal "birdtool: plain.bird has no signature: there is no plain.bird.minisig"
cp fw.bird cut.bird
head -n 3 fw.bird.minisig >cut.bird.minisig
bt verify release.pub cut.bird
expect_refusal "birdtool: cut.bird.minisig has 3 lines where a signature has 4"
bt verify fw.bird notes.txt
expect_rc 1
grep -q '^birdtool: fw.bird ' "$ERR" || fail "$CASE: no sentence about fw.bird: $(cat "$ERR")"

# A password-protected key (as `minisign -G` wrote one) is refused with the
# way to make a usable one.
cat >locked.key <<'KEY'
untrusted comment: minisign encrypted secret key
RWRTY0Iyku1oJXOxquCMyF8DBB5uWiu3utEYKzhljxLixk5cBSMAAAACAAAAAAAAAEAAAAAAqg7Xx9RCqreSug6nAjN2j6PsoKvny9B6D8VtFrI/yILTdUW8afFY9pHG3MvbvCZtwoYj3C1TQoubLQvECxiQedGPTaUi+ehDG/sWZ6Nnzearq7no+iqZs2/VrChQVeyVBwdY9tS+cis=
KEY
bt sign locked.key notes.txt -c x
expect_refusal "birdtool: locked.key is encrypted with a password, which this program cannot use; make an unencrypted key with \`minisign -G -W\` or \`birdtool keygen\`"

# --- command lines ---------------------------------------------------------------
for args in "keygen" "keygen a b" "sign release.key" "sign release.key fw.bird extra" \
    "sign -x release.key fw.bird" "sign release.key fw.bird -c"; do
    # shellcheck disable=SC2086
    bt $args
    expect_rc 2
done
# With one file, verify still checks a BIRD file.
bt verify fw.bird
expect_rc 0
expect_text stdout "fw.bird: ok, 3 blocks\n"

finish
