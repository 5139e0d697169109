package Quillmere::Request;

# Helpers for the Perl regions of a Quillmere site: a request parameter decoded as browsers send
# it, the GET parameters in their order, and HTML escaping for printing a visitor's text.

use strict;
use warnings;

use Exporter qw(import);

# URI::Escape, HTML::Entities and Encode are loaded when first needed: a region pays at start for
# what it uses, and only a text beyond ASCII needs Encode.

our $VERSION = '0.1.0';
our @EXPORT_OK = qw(param query_params escape_html print_text);
our %EXPORT_TAGS = (all => \@EXPORT_OK);

# The program starts every script with these variables as they were before the request's
# parameters were applied, in any letter case: a parameter of such a name never reaches a script.
my %launch_names = map { $_ => 1 } qw(
  PATH COMSPEC IFS ENV BASH_ENV SHELLOPTS BASHOPTS PS4 CDPATH GCONV_PATH GETCONF_DIR HOSTALIASES
  LOCALDOMAIN LOCPATH NIS_PATH NLSPATH RESOLV_HOST_CONF RES_OPTIONS TMPDIR TZDIR GLIBC_TUNABLES TZ
  LANG LANGUAGE LC_ALL LC_CTYPE LC_COLLATE LC_MESSAGES LC_MONETARY LC_NUMERIC LC_TIME LC_ADDRESS
  LC_IDENTIFICATION LC_MEASUREMENT LC_NAME LC_PAPER LC_TELEPHONE NO_PROXY OPENSSL_CONF
  OPENSSL_ENGINES OPENSSL_MODULES SSL_CERT_FILE SSL_CERT_DIR
);
my @launch_prefixes = qw(LD_ BASH_FUNC_ PERL5 PERL_ PERLIO PERLLIB PERLDB MALLOC_);
my $launch_suffix = '_PROXY';

sub _is_launch_name {
  my ($name) = @_;
  my $upper = uc $name;
  return 1 if $launch_names{$upper};
  for my $prefix (@launch_prefixes) {
    return 1 if substr($upper, 0, length $prefix) eq $prefix;
  }
  return length $upper >= length $launch_suffix
    && substr($upper, -length $launch_suffix) eq $launch_suffix;
}

# application/x-www-form-urlencoded: a plus for a space, %XX for a byte, the bytes as UTF-8 (a
# malformed sequence becomes U+FFFD).
sub _form_decode {
  my ($bytes) = @_;
  require URI::Escape;
  (my $spaced = $bytes) =~ tr/+/ /;
  my $decoded = URI::Escape::uri_unescape($spaced);
  return $decoded unless $decoded =~ /[^\x00-\x7F]/;
  require Encode;
  return Encode::decode('UTF-8', $decoded);
}

# The variable the program assigned under $name, whose letter case does not count; the spelling
# as written first.
sub _variable {
  my ($name) = @_;
  return $ENV{$name} if exists $ENV{$name};
  my $upper = uc $name;
  for my $key (sort keys %ENV) {
    return $ENV{$key} if uc $key eq $upper;
  }
  return undef;
}

sub param {
  my ($name) = @_;
  return undef if !defined $name || $name eq '' || _is_launch_name($name);
  my $value = _variable($name);
  return defined $value ? _form_decode($value) : undef;
}

sub query_params {
  my $method = $ENV{REQUEST_METHOD} // '';
  return () unless $method eq 'GET' || $method eq 'HEAD';
  my $query = $ENV{QUERY_STRING} // '';
  # The program's own split: at every "&", each piece at its first "="; a piece with an empty name
  # is skipped.
  my @pairs;
  for my $piece (split /&/, $query, -1) {
    my ($name, $value) = split /=/, $piece, 2;
    next if !defined $name || $name eq '';
    push @pairs, [_form_decode($name), _form_decode($value // '')];
  }
  return @pairs;
}

sub escape_html {
  my $text = join '', map { defined $_ ? $_ : '' } @_;
  require HTML::Entities;
  return HTML::Entities::encode_entities($text, q{<>&"'});
}

sub print_text {
  my $escaped = escape_html(@_);
  my $handle = select;
  no strict 'refs';
  # A handle that encodes by itself takes the characters; a plain one takes UTF-8 bytes.
  my $encodes = grep { /^(?:utf8|encoding)/ } PerlIO::get_layers(*{$handle}, output => 1);
  if (!$encodes && $escaped =~ /[^\x00-\x7F]/) {
    require Encode;
    $escaped = Encode::encode('UTF-8', $escaped);
  }
  return print {*{$handle}} $escaped;
}

1;

__END__

=head1 NAME

Quillmere::Request - read request parameters and print a visitor's text safely from a Quillmere
Perl region

=head1 SYNOPSIS

  <SCRIPT RUNON=SERVER LANGUAGE=PERL><!--
  use Quillmere::Request qw(param query_params print_text);

  print '<p>Hello, ';
  print_text(param('who') // 'stranger');
  print "</p>\n";

  for my $pair (query_params()) {
    my ($name, $value) = @$pair;
    print '<li>';
    print_text("$name = $value");
    print "</li>\n";
  }
  --></SCRIPT>

=head1 DESCRIPTION

A server script region's output is not the page: it is markup that the next pass processes
again. A region that prints a visitor's text as it came hands every directive in it to the next
pass, and a visitor who sends C<< <SCRIPT RUNON=SERVER LANGUAGE=PERL>...</SCRIPT> >> runs Perl on
the server. Print what came from a request with C<print_text>, or put it through C<escape_html>:
escaped, it stays text, in this pass and every later one.

The program hands request parameters to scripts as environment variables, byte for byte, with no
decoding. This module decodes them as browsers encode forms
(C<application/x-www-form-urlencoded>). Nothing is exported unless asked for; C<:all> asks for
every function.

=head1 FUNCTIONS

=over 4

=item param($name)

The value of the request parameter C<$name>, decoded (a C<+> is a space, C<%XX> a byte, and the
bytes are read as UTF-8, a malformed sequence becoming U+FFFD) into Perl characters; C<undef> when
the script sees no such variable. It reads the variables the program assigned, for GET and POST
alike, and matches the name in any letter case, as the program does. Names are compared as they
are sent, not decoded.

A name that the request did not send yields the variable of that name that the site (the
configuration file, an C<ADD> earlier on the page) or the web server set, if there is one; an
C<ADD> of a parameter's name changes what C<param> yields below it. An empty value removes a
variable, so a field sent empty yields C<undef>.

=item query_params()

For a GET request (or a HEAD, which the program reads as a GET), every parameter of
C<QUERY_STRING> in the order sent, duplicates included, as a list of C<[$name, $value]> pairs,
both decoded as C<param> decodes. The text is split as the
program splits it: at every C<&>, each piece at its first C<=>; a piece without C<=> has the value
C<''>, and a piece with an empty name is left out. The first pair names the entry point. For any
other request method the list is empty: a POST body is read by the program and is not there to be
read again.

=item escape_html(@texts)

The texts joined and HTML-escaped: C<&> C<< < >> C<< > >> C<"> C<'> become C<&amp;> C<&lt;>
C<&gt;> C<&quot;> C<&#39;>, as the program escapes a value from outside. Every other character
stays as it is. C<undef> counts as the empty text.

=item print_text(@texts)

Prints C<escape_html(@texts)> to the selected output handle, encoded as UTF-8 (a handle with an
C<:encoding> or C<:utf8> layer encodes by itself and gets the characters). Give it Perl characters,
as C<param> yields them: a byte string from C<%ENV> is read as Latin-1. Yields what C<print>
yields.

=back

=head1 WHAT IT CANNOT SEE

The module sees only what the program hands to a script, so some of what a request sent is not
there:

=over 4

=item *

A POST body's order and its duplicates. The program has read the body; a name sent twice keeps its
last value. C<query_params> lists GET parameters only.

=item *

Names that are not shell names. Scripts are started through C</bin/sh>, which passes on only
variables whose names are letters, digits and C<_>: a field named C<e-mail> never reaches a
script. (For GET, C<query_params> still lists it, from C<QUERY_STRING>.)

=item *

Fields left out to fit the environment. A variable of 128 KiB or more is never passed; when all of
them together take more than the system lets a new program have (1 MiB, or half the argument
space when that is smaller), the request's parameters are left out first, longest first, and
C<param> yields C<undef> for them. A very large form is better read with C<DISPLAY> in the page.

=item *

Fields named like a launch variable, on POST and on GET. The program starts every script with
these as they stood before the request's parameters were applied, so the script's variable of
that name is the server's, never the visitor's; for such a name C<param> yields C<undef>, never
that value. They are, in any letter case: C<PATH>, C<COMSPEC>, C<IFS>, C<ENV>, C<BASH_ENV>,
C<SHELLOPTS>, C<BASHOPTS>, C<PS4>, C<CDPATH>, C<GCONV_PATH>, C<GETCONF_DIR>, C<HOSTALIASES>,
C<LOCALDOMAIN>, C<LOCPATH>, C<NIS_PATH>, C<NLSPATH>, C<RESOLV_HOST_CONF>, C<RES_OPTIONS>,
C<TMPDIR>, C<TZDIR>, C<GLIBC_TUNABLES>, C<TZ>, C<LANG>, C<LANGUAGE>, the C<LC_*> locale names,
C<NO_PROXY>, C<OPENSSL_CONF>, C<OPENSSL_ENGINES>, C<OPENSSL_MODULES>, C<SSL_CERT_FILE>,
C<SSL_CERT_DIR>; every name beginning C<LD_>, C<BASH_FUNC_>, C<PERL5>, C<PERL_>, C<PERLIO>,
C<PERLLIB>, C<PERLDB> or C<MALLOC_>; and every name ending C<_PROXY>. A form field called
C<path>, C<lang>, C<tz> or C<env> is one of them: give it another name. (For GET,
C<query_params> still lists it.)

=back

Escaping makes a text safe in an element's content and inside a quoted attribute value. It does
not make it safe inside C<< <script> >> or C<< <style> >>, in an unquoted attribute, or in a URL:
print a visitor's text in none of those places.

=head1 FINDING THE MODULE

An installed Quillmere puts this module where the system's perl finds it. A site that uses a copy
of its own sets C<PERL5LIB> in F<quillmere.cfg>; scripts keep that value whatever the request
sends. A relative path is taken from the directory the script runs in, which is the directory of
the file its region stands in.

=head1 SEE ALSO

L<URI::Escape>, L<HTML::Entities> and L<Encode>, which do the decoding and the escaping.

=cut
