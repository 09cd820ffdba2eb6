/*
 * Announces a service on the local network through the Avahi daemon. publish() builds a State with
 * its own poll thread and client, and from then on the callbacks drive everything: a running
 * client registers the service, a name collision picks another name and registers again, and a
 * lost daemon clears the group until it is back. The announced name is the one value handed to
 * other threads, under its own lock. withdraw() stops the thread before it frees anything.
 */
#include "ServiceAdvertiser.h"

#include "Base/KelvaneLog.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <QtCore/QMutex>

namespace kelvane {

// Makes one "key=value" string per entry, in the order in which service.txt is iterated.
QList<QByteArray> ServiceAdvertiser::txtStrings(const Service &service)
{
    QList<QByteArray> strings;
    for (const auto &[key, value] : service.txt)
        strings.append(key + '=' + value);
    return strings;
}

// Avahi calls back on its own poll thread; everything below runs there or under the poll's lock.
struct AvahiServiceAdvertiser::State
{
    AvahiThreadedPoll *poll = nullptr;
    AvahiClient *client = nullptr;
    AvahiEntryGroup *group = nullptr;
    Service service;
    QByteArray name; // the name to register under; empty until the daemon tells the host name
    // Mutable so that it can be locked through a const State; it guards announced alone, as the
    // other fields belong to the poll thread.
    mutable QMutex announcedLock;
    QString announced;

    void setAnnounced(const QString &value)
    {
        QMutexLocker locker(&announcedLock);
        announced = value;
    }

    // Avahi derives the new name from the old one, "desk" giving "desk #2" for example, and hands
    // over a string that must go back through avahi_free().
    void chooseAlternativeName()
    {
        char *alternative = avahi_alternative_service_name(name.constData());
        qCInfo(lcKelvane) << "service name" << name << "is taken; trying" << alternative;
        name = alternative;
        avahi_free(alternative);
    }

    void registerService(AvahiClient *c)
    {
        // Filled only once, so a name chosen after a collision is kept when the daemon restarts.
        if (name.isEmpty())
            name = avahi_client_get_host_name(c) ? QByteArray(avahi_client_get_host_name(c)) : QByteArray("Kelvane");
        if (!group) {
            group = avahi_entry_group_new(c, &State::groupCallback, this);
            if (!group) {
                qCWarning(lcKelvane) << "cannot create an Avahi entry group:" << avahi_strerror(avahi_client_errno(c));
                return;
            }
        }
        // A group that holds entries is already registered or on its way; adding the service again
        // would collide with itself.
        if (!avahi_entry_group_is_empty(group))
            return;
        // Handles names already taken at this daemon, which the add call reports at once. Clashes
        // with other hosts come later, through groupCallback(). The bound keeps the poll thread
        // from trying names without end.
        for (int attempt = 0; attempt < 20; ++attempt) {
            AvahiStringList *txt = nullptr;
            // Prepending reverses the order, so build from the last entry.
            const QList<QByteArray> strings = txtStrings(service);
            for (auto it = strings.crbegin(); it != strings.crend(); ++it)
                txt = avahi_string_list_add(txt, it->constData());
            // Unspecified interface and protocol mean all of them, and the two null pointers leave
            // domain and host name to the daemon.
            const int rc = avahi_entry_group_add_service_strlst(
                group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name.constData(),
                service.type.toUtf8().constData(), nullptr, nullptr, service.port, txt);
            // The group has taken its own copy, and each attempt builds a new list, so this one is
            // freed whatever the result.
            avahi_string_list_free(txt);
            if (rc == AVAHI_ERR_COLLISION) {
                chooseAlternativeName();
                avahi_entry_group_reset(group);
                continue;
            }
            if (rc < 0) {
                qCWarning(lcKelvane) << "cannot add the service:" << avahi_strerror(rc);
                avahi_entry_group_reset(group);
                return;
            }
            // Success here only means that the request was sent; the name counts as announced when
            // the group reports ESTABLISHED.
            if (const int committed = avahi_entry_group_commit(group); committed < 0)
                qCWarning(lcKelvane) << "cannot announce the service:" << avahi_strerror(committed);
            return;
        }
    }

    static void groupCallback(AvahiEntryGroup *g, AvahiEntryGroupState state, void *data)
    {
        auto *self = static_cast<State *>(data);
        // Avahi can call back before avahi_entry_group_new() has returned, when the member is not
        // set yet.
        self->group = g;
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            self->setAnnounced(QString::fromUtf8(self->name));
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            self->setAnnounced({});
            self->chooseAlternativeName();
            // The reset has to come before registerService(), which returns at once for a group
            // that is not empty.
            avahi_entry_group_reset(g);
            self->registerService(avahi_entry_group_get_client(g));
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            qCWarning(lcKelvane) << "service announcement failed:"
                                 << avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g)));
            break;
        default:
            break;
        }
    }

    static void clientCallback(AvahiClient *c, AvahiClientState state, void *data)
    {
        auto *self = static_cast<State *>(data);
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            // Uses the client passed in, because the first callback can come from inside
            // avahi_client_new(), before State::client is assigned.
            self->registerService(c);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name changes; the records go and come back once the client runs again.
            self->setAnnounced({});
            if (self->group)
                avahi_entry_group_reset(self->group);
            break;
        case AVAHI_CLIENT_CONNECTING:
            // No daemon (yet): with AVAHI_CLIENT_NO_FAIL the client waits for one.
            self->setAnnounced({});
            // The group belonged to the daemon that went away; a new one is made when it is back.
            if (self->group) {
                avahi_entry_group_free(self->group);
                self->group = nullptr;
            }
            break;
        case AVAHI_CLIENT_FAILURE:
            self->setAnnounced({});
            qCWarning(lcKelvane) << "Avahi client failed:" << avahi_strerror(avahi_client_errno(c));
            break;
        }
    }
};

AvahiServiceAdvertiser::AvahiServiceAdvertiser() = default;

AvahiServiceAdvertiser::~AvahiServiceAdvertiser()
{
    withdraw();
}

void AvahiServiceAdvertiser::publish(const Service &service)
{
    // A second publish() replaces the first; the old records are withdrawn before the new ones are
    // set up.
    withdraw();
    // Lives on the heap because Avahi keeps its address for the callbacks; moving the pointer into
    // m_state later does not change that address.
    auto state = std::make_unique<State>();
    state->service = service;
    state->poll = avahi_threaded_poll_new();
    if (!state->poll) {
        qCWarning(lcKelvane) << "cannot start the Avahi poll thread; the service is not announced";
        return;
    }
    int error = 0;
    state->client = avahi_client_new(avahi_threaded_poll_get(state->poll), AVAHI_CLIENT_NO_FAIL,
                                     &State::clientCallback, state.get(), &error);
    if (!state->client) {
        qCWarning(lcKelvane) << "cannot create the Avahi client; the service is not announced:" << avahi_strerror(error);
        avahi_threaded_poll_free(state->poll);
        return;
    }
    // The thread starts last, so until then nothing else touches the state and the failure paths
    // can free it directly.
    if (avahi_threaded_poll_start(state->poll) < 0) {
        qCWarning(lcKelvane) << "cannot start the Avahi poll thread; the service is not announced";
        avahi_client_free(state->client);
        avahi_threaded_poll_free(state->poll);
        return;
    }
    m_state = std::move(state);
}

void AvahiServiceAdvertiser::withdraw()
{
    if (!m_state)
        return;
    // Waits for the poll thread to end, so no callback can run on what is freed next. It must
    // therefore not be called from that thread, that is, from a callback.
    avahi_threaded_poll_stop(m_state->poll);
    // Frees the entry group as well, which takes the records off the network.
    avahi_client_free(m_state->client);
    // Comes after the client, which still uses the poll while it is being freed.
    avahi_threaded_poll_free(m_state->poll);
    m_state.reset();
}

// Empty until the daemon has confirmed the name, and again while it is being changed. The lock
// covers the string and not m_state, so call this from the thread that publishes and withdraws.
QString AvahiServiceAdvertiser::announcedName() const
{
    if (!m_state)
        return {};
    QMutexLocker locker(&m_state->announcedLock);
    return m_state->announced;
}

} // namespace kelvane
