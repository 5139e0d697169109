#!/usr/bin/perl
# Writes the benchmark site into a folder: the configuration and alias files, the pages the request
# and server benchmarks serve, and the same typical page for the peers (php-cgi, Template Toolkit
# and nginx's server-side includes). Every page is made from a fixed random seed, so two runs write the same bytes.
# Usage: bench/make_site.pl [--memory] FOLDER [MEGABYTES...]
#   MEGABYTES  sizes of the big pages (one insertion per 100 or so bytes); default 10
#   --memory   also 10 MB pages of typical and of tag-dense markup, one insertion each
use strict;
use warnings;

my $memoryPages = @ARGV && $ARGV[0] eq '--memory' ? shift @ARGV : 0;
my $folder = shift @ARGV or die "usage: make_site.pl [--memory] FOLDER [MEGABYTES...]\n";
my @bigSizes = @ARGV ? @ARGV : (10);

# A small linear congruential generator: the same sequence on every perl.
my $seed = 1;
sub nextRandom { $seed = ($seed * 1103515245 + 12345) % 2147483648; return int($seed / 65536); }
sub pick { my ($list) = @_; return $list->[nextRandom() % @$list]; }

my @words = qw(the page shows a list of orders for each user account with price and date in one
  table today more);
my @tags = (
  '<a href="/orders/list.html" class="nav">', '<td class=num>', '</td>',
  '<img src="/img/logo.png" alt="logo" width=120>', '<div id=main class="content wide">', '<p>',
  '</p>', '<span style="color: red">', '<input type=text name=user value="">', '<li class=item>',
  '<tr valign=top>', '<!-- order row -->', '<br>', '<option value=3 selected>',
  '<td align=right nowrap>');

# Ordinary markup: a tag every 30 to 60 bytes, text in between, no directive. A tag never straddles
# the end, so whatever follows the piece stands outside any tag.
sub markup {
  my ($size) = @_;
  my $out = '';
  while (1) {
    my $start = length($out);
    my $gap = 30 + nextRandom() % 31;
    my $piece = pick(\@tags);
    while (length($piece) < $gap) { $piece .= pick(\@words) . (nextRandom() % 12 == 0 ? "\n" : ' '); }
    if ($start + length($piece) > $size) {
      $out .= 'x' x ($size - $start);
      return $out;
    }
    $out .= $piece;
  }
}

# Twenty site variables, each a short run of text with some markup in it.
my @variables = map { sprintf('V%02d', $_) } 1 .. 20;
my %values;
for my $name (@variables) {
  $values{$name} = '<b>' . join(' ', map { pick(\@words) } 1 .. 4) . '</b> ' . pick(\@words);
}

sub writeFile {
  my ($path, $content) = @_;
  open(my $file, '>:raw', "$folder/$path") or die "$folder/$path: $!\n";
  print $file $content;
  close($file) or die "$folder/$path: $!\n";
}

# `count` markup pieces of equal size, each followed by `$insert->(i)`, then markup to fill `size`
# bytes besides the insertions.
sub pageWith {
  my ($size, $count, $insert) = @_;
  my $page = '';
  my $piece = int($size / ($count + 1));
  for my $i (0 .. $count - 1) { $page .= markup($piece) . $insert->($i); }
  return $page . markup($size - $count * $piece);
}

mkdir $folder;
mkdir "$folder/$_" for qw(pages parts peers);

my $config = "# Benchmark site: twenty variables that the pages insert.\nSCRIPT_PERL perl\n";
$config .= "$_ \"$values{$_}\"\n" for @variables;
writeFile('quillmere.cfg', $config);

my $aliases = "plain pages/plain.html\ntypical pages/typical.html\nperl pages/perl.html\n";
$aliases .= "big$_ pages/big$_.html\n" for @bigSizes;
$aliases .= "html10 pages/html10.html\ndense10 pages/dense10.html\n" if $memoryPages;
writeFile('quillmere.usr', $aliases);

writeFile('parts/header.html', markup(1024));
writeFile('parts/footer.html', markup(1024));

my $kilo = 10 * 1024;
writeFile('pages/plain.html', markup($kilo));

# The typical page: the header include, twenty insertions, the footer include. The same markup
# serves the peers, with their own spelling of an insertion and an include.
my $typicalSeed = $seed;
sub typicalPage {
  my ($display, $include, $extra) = @_;
  $seed = $typicalSeed;
  my $body = pageWith($kilo - 2048, 20, sub { $display->($variables[$_[0]]) });
  return $include->('header.html') . $body . $extra . $include->('footer.html');
}
my $quillDisplay = sub { "<SPECIAL TYPE=DISPLAY NAME=$_[0]>" };
my $quillInclude = sub { "<SPECIAL TYPE=INCLUDE NAME=../parts/$_[0]>" };
writeFile('pages/typical.html', typicalPage($quillDisplay, $quillInclude, ''));
my $perlRegion = "<SCRIPT RUNON=SERVER LANGUAGE=PERL><!--\nprint \"<p>Rendered by perl</p>\\n\";\n"
  . "--></SCRIPT>";
writeFile('pages/perl.html', typicalPage($quillDisplay, $quillInclude, $perlRegion));

my $phpConfig = "<?php\n\$config = [\n";
$phpConfig .= "  '$_' => '$values{$_}',\n" for @variables;
writeFile('peers/config.php', "$phpConfig];\n");
writeFile('peers/typical.php',
  "<?php require __DIR__ . '/config.php'; ?>"
    . typicalPage(sub { "<?= \$config['$_[0]'] ?>" },
    sub { "<?php readfile(__DIR__ . '/../parts/$_[0]'); ?>" }, ''));

# nginx's server-side includes: the variables set at the top (which writes nothing), each echoed
# as it stands, the parts included by subrequest.
my $ssiConfig = join('', map { "<!--# set var=\"$_\" value=\"$values{$_}\" -->" } @variables);
writeFile('peers/typical.shtml', $ssiConfig
    . typicalPage(sub { "<!--# echo var=\"$_[0]\" encoding=\"none\" -->" },
    sub { "<!--# include virtual=\"/parts/$_[0]\" -->" }, ''));

my $ttConfig = "";
$ttConfig .= "$_ $values{$_}\n" for @variables;
writeFile('peers/config.txt', $ttConfig);
writeFile('peers/typical.tt',
  typicalPage(sub { "[% $_[0] %]" }, sub { "[% INCLUDE $_[0] %]" }, ''));
writeFile('peers/typical-tt.cgi', <<'PERL');
#!/usr/bin/perl
# The typical page through Template Toolkit: the variables from a file, the parts inserted.
use strict;
use warnings;
use FindBin;
use Template;
my %variables;
open(my $config, '<', "$FindBin::Bin/config.txt") or die;
while (<$config>) { chomp; my ($name, $value) = split(/ /, $_, 2); $variables{$name} = $value; }
my $template = Template->new({INCLUDE_PATH => ["$FindBin::Bin", "$FindBin::Bin/../parts"]});
binmode(STDOUT);
print "content-type: text/html\n\n";
$template->process('typical.tt', \%variables) or die $template->error();
PERL
chmod 0755, "$folder/peers/typical-tt.cgi";

# Tag-dense markup: a tag every 5 bytes.
sub denseMarkup {
  my ($size) = @_;
  my @pieces = ('<b>xy', '<br>x', '</i>x', '<p a>', '<i>ab');
  my $out = '';
  $out .= pick(\@pieces) while length($out) < $size;
  return substr($out, 0, $size);
}

# Big pages: typical markup with one insertion every 100 or so bytes (100,000 in 10 MB).
for my $megabytes (@bigSizes) {
  my $size = $megabytes * 1024 * 1024;
  my $count = $megabytes * 10000;
  my $piece = int($size / $count);
  open(my $file, '>:raw', "$folder/pages/big$megabytes.html") or die "$!\n";
  my $chunk = '';
  for my $i (0 .. $count - 1) {
    my $tag = $quillDisplay->($variables[$i % 20]);
    $chunk .= markup($piece - length($tag)) . $tag;
    if (length($chunk) > 1 << 20) { print $file $chunk; $chunk = ''; }
  }
  print $file $chunk;
  close($file) or die "$!\n";
}

# The memory pages: one insertion, then 10 MB of one kind of markup, written in pieces.
if ($memoryPages) {
  for my $kind (['html10', \&markup], ['dense10', \&denseMarkup]) {
    my ($name, $make) = @$kind;
    open(my $file, '>:raw', "$folder/pages/$name.html") or die "$!\n";
    print $file $quillDisplay->('V01');
    print $file $make->(1 << 20) for 1 .. 10;
    close($file) or die "$!\n";
  }
}
